/*
 * Prints the library's version from plain C; exits 0 only on a match.
 */
#include <Kavro_DLL.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  char version[KV_VERSION_SIZE];
  Kavro_GetSysVerion(NULL, version);
  puts(version);
  return strcmp(version, "Kavro_DLL_V3.05") != 0;
}
