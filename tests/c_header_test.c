/* The public header used from C: it compiles as C99 and the library links. */
#include "Kavro_DLL.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  char version[KV_VERSION_SIZE + 4];
  memset(version, 'x', sizeof version);
  if (Kavro_GetSysVerion(NULL, version) != KV_OK) return 1;
  if (strcmp(version, "Kavro_DLL_V3.05") != 0 || version[KV_VERSION_SIZE] != 'x') return 2;
  if (Kavro_CommOpen("/nonexistent/port") != NULL) return 3;
  {
    char trace[KV_TRACE_SIZE_MAX] = "untouched";
    if (Kavro_QueryState(NULL, 16, NULL, trace) != KV_ERR_PARAM) return 4;
    if (strcmp(trace, "untouched") != 0) return 5;
  }
  puts(version);
  return 0;
}
