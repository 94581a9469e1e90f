/* The C side of the wrapper benchmark: state queries in a row, as a C
 * application makes them, with the same port handle the wrapper uses. */
#include "Kavro_DLL.h"

int kavro_bench_query_state(HANDLE port, unsigned char address, int count) {
  unsigned char state[KV_STATE_SIZE];
  char trace[KV_TRACE_SIZE_MAX];
  int ok = 0;
  for (int i = 0; i < count; ++i)
    if (Kavro_QueryState(port, address, state, trace) == KV_OK) ++ok;
  return ok;
}
