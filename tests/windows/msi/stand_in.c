/* Stands in for a Windows program the build does not make yet, so that the
   installer's tests cover its entry: answers --version as the program does. */
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s %s (stand-in)\n", KAVRO_PROGRAM, KAVRO_VERSION);
    return 0;
  }
  fprintf(stderr, "%s: a stand-in for the tests; it only answers --version\n", KAVRO_PROGRAM);
  return 64;
}
