/* Compiled as C99: the public headers must stay plain C. */
#include <stdio.h>
#include <string.h>

#include "quilt/host.h"
#include "quilt/quilt.h"

int main(void) {
  char banner[32];
  char name[8];
  int32_t x = 0, y = 0;
  if (_quiltdllinfo(banner) != banner || strcmp(banner, "Quilt Atlas Library v.1.00") != 0) {
    fprintf(stderr, "banner: %s\n", banner);
    return 1;
  }
  _GetBlockName(1, 0, 2, name);
  _GetBitmapCoord(&x, &y, 0.0f, 0.0f, 1);
  if (strcmp(name, "tr") != 0 || x != 128 || y != 128) {
    fprintf(stderr, "name %s pixel %d %d\n", name, (int)x, (int)y);
    return 1;
  }
  return 0;
}
