// SPDX-License-Identifier: Apache-2.0
// Makes one allocation of each kind that the failing allocator counts, in a
// fixed order, and prints one line per allocation: its kind, then "ok" or
// "failed" with the error. Nothing else allocates between the first of them
// and the end of the process, so they are the last ones counted. With the
// argument "_exit" the process ends through _exit instead of exit. Its
// initialiser makes one allocation before main.
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kinds = 9 };
static const char* names[kinds] = {"malloc",        "calloc",  "realloc", "posix_memalign", "aligned_alloc",
                                   "memalign",      "valloc",  "pvalloc", "strdup"};
static int outcome[kinds];  // 0 ok, otherwise the errno of the failure

static void note(int kind, void* p, int error) { outcome[kind] = p != NULL ? 0 : error; }

static void say(const char* text) { (void)!write(STDOUT_FILENO, text, strlen(text)); }

__attribute__((noinline)) void failalloc_probe_allocations(void) {
  void* kept[kinds];
  errno = 0;
  kept[0] = malloc(24);
  note(0, kept[0], errno);
  errno = 0;
  kept[1] = calloc(3, 8);
  note(1, kept[1], errno);
  errno = 0;
  kept[2] = realloc(NULL, 40);
  note(2, kept[2], errno);
  kept[3] = NULL;
  note(3, kept[3], posix_memalign(&kept[3], 64, 64));
  errno = 0;
  kept[4] = aligned_alloc(64, 128);
  note(4, kept[4], errno);
  errno = 0;
  kept[5] = memalign(32, 32);
  note(5, kept[5], errno);
  errno = 0;
  kept[6] = valloc(10);
  note(6, kept[6], errno);
  errno = 0;
  kept[7] = pvalloc(10);
  note(7, kept[7], errno);
  errno = 0;
  kept[8] = strdup("probe");
  note(8, kept[8], errno);
  for (int i = 0; i < kinds; ++i) free(kept[i]);
}

// One allocation before main.
__attribute__((constructor)) static void start_up(void) {
  void* volatile early = malloc(8);
  free(early);
}

int main(int argc, char** argv) {
  failalloc_probe_allocations();
  for (int i = 0; i < kinds; ++i) {
    say(names[i]);
    say(outcome[i] == 0 ? " ok\n" : outcome[i] == ENOMEM ? " failed ENOMEM\n" : " failed other\n");
  }
  if (argc > 1 && strcmp(argv[1], "_exit") == 0) _exit(3);
  return 0;
}
