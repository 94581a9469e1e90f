/* A C program linked against the import library, calling through the
 * public header's stdcall declarations. */
#include "Kavro_DLL.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  char version[KV_VERSION_SIZE];
  if (Kavro_GetSysVerion(NULL, version) != KV_OK) return 1;
  if (strcmp(version, "Kavro_DLL_V3.05") != 0) return 2;
  if (Kavro_CommOpenWithBaud("COM1", 57600) != NULL) return 3;
  printf("1 passed, 0 failed\n");
  return 0;
}
