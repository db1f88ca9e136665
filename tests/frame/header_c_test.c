/* Compiled as C99: the public headers must stay plain C, and a C caller's
   flag slots count only their low 8 bits. */
#define _DEFAULT_SOURCE /* mkdtemp */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quilt/host.h"
#include "quilt/quilt.h"

static int failures = 0;

static void check(const char* what, int condition) {
  if (!condition) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  char banner[32];
  char name[8];
  char root[] = "/tmp/quilt-c-host-XXXXXX";
  char folder[64];
  char tile[96];
  int32_t x = 0, y = 0;
  quilt_session* session = NULL;
  FILE* file;

  check("banner",
        _quiltdllinfo(banner) == banner && strcmp(banner, "Quilt Atlas Library v.1.00") == 0);
  _GetBlockName(1, 0, 2, name);
  _GetBitmapCoord(&x, &y, 0.0f, 0.0f, 1);
  check("name and pixel", strcmp(name, "tr") == 0 && x == 128 && y == 128);

  /* A present tile: force false returns 1 before any session is made; force
     true gets past the existence test and makes one, and download false
     then returns 1 without the network. */
  if (mkdtemp(root) == NULL) return 1;
  snprintf(folder, sizeof folder, "%s/2", root);
  snprintf(tile, sizeof tile, "%s/tr.jpg", folder);
  mkdir(folder, 0777);
  file = fopen(tile, "wb");
  if (file == NULL) return 1;
  fputs("tile", file);
  fclose(file);

  check("force 0x100 is false",
        _GetBlockImageFromHTTPEX(&session, 1, 0, 2, root, 1, 0x100, 1, "", 0) == 1 &&
            session == NULL);
  check("force 1 is true",
        _GetBlockImageFromHTTPEX(&session, 1, 0, 2, root, 1, 1, 0x100, "", 0) == 1 &&
            session != NULL);
  _CloseHTTP(&session);
  check("closed", session == NULL);

  unlink(tile);
  rmdir(folder);
  rmdir(root);
  return failures == 0 ? 0 : 1;
}
