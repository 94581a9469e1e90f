/* One state query through the library, timed in C around the call alone:
 * the reference that the Python benchmark sets the binding against, on the
 * same open port and the same simulated unit. */
#include <time.h>

#include "Kavro_DLL.h"

#if defined(__GNUC__)
#define KAVRO_BENCH_EXPORT __attribute__((visibility("default")))
#else
#define KAVRO_BENCH_EXPORT
#endif

/* Runs Kavro_QueryState once; stores its result and returns the call's
 * wall time in nanoseconds. */
KAVRO_BENCH_EXPORT long long kavro_bench_query_state(HANDLE port, unsigned char address,
                                                     int *result) {
  unsigned char state[KV_STATE_SIZE];
  char trace[KV_TRACE_SIZE_MAX];
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  *result = Kavro_QueryState(port, address, state, trace);
  clock_gettime(CLOCK_MONOTONIC, &b);
  return (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}
