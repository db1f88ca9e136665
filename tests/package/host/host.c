/* A host of the installed library: the banner, a tile name, and a host-kit
   bitmap and string list. Exits 0 when all answer as documented. */
#include <quilt/host.h>
#include <quilt/quilt.h>
#include <quilt/quilt_config.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  char banner[32] = {0};
  char name[8] = {0};
  int failures = 0;
  quilt_bitmap* bitmap = quilt_bitmap_create();
  quilt_string_list* list = quilt_string_list_create();

  _quiltdllinfo(banner);
  if (strcmp(banner, "Quilt Atlas Library v.1.00") != 0) failures++;
  _GetBlockName(9, 4, 5, name); /* latitude 60, longitude 30 at zoom level 5 */
  if (strcmp(name, "trtqr") != 0) failures++;
  if (bitmap == NULL || quilt_bitmap_set_width(bitmap, 3) != 0 ||
      quilt_bitmap_set_height(bitmap, 2) != 0 || quilt_bitmap_width(bitmap) != 3)
    failures++;
  if (list == NULL || quilt_string_list_add(list, "a") != 0 || quilt_string_list_count(list) != 1)
    failures++;
  printf("%s, version %s, %s: %s\n", banner, QUILT_VERSION, name, failures ? "FAILED" : "ok");
  quilt_string_list_free(list);
  quilt_bitmap_free(bitmap);
  return failures == 0 ? 0 : 1;
}
