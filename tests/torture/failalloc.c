// SPDX-License-Identifier: Apache-2.0
// A preloaded allocator that fails chosen allocations, for the
// allocation-failure torture runs (tests/torture/torture.py):
//
//   FAILALLOC_NTH=N             only the Nth allocation fails (1-based, counted
//                               across the whole process and all its threads)
//   FAILALLOC_FROM=N            every allocation from the Nth on fails
//   FAILALLOC_COUNT_FILE=path   the number of allocations counted is written
//                               there when the process exits (exit or _exit)
//   FAILALLOC_BACKTRACE_FILE=path  where the first failed allocation was: its
//                               number, size, thread, whether main had been
//                               entered yet, and a backtrace
//   FAILALLOC_TRACE_FILE=path   for every allocation made once main has been
//                               entered, a line "N a1 a2 ...": its number and
//                               the return addresses of its backtrace in hex;
//                               path.maps gets /proc/self/maps at exit, to
//                               place the addresses
//
// Every call of malloc, calloc, realloc (but realloc(p, 0)), posix_memalign,
// aligned_alloc, memalign, valloc and pvalloc counts as one allocation; a
// failed one gives NULL with errno ENOMEM (posix_memalign: ENOMEM). Everything
// else in the C library that allocates (strdup, fopen, the loader's own lists
// once it is relocated) and libstdc++'s operator new come through these.
//
// The settings are read from /proc/self/environ at the first allocation,
// which comes before the C library has set up `environ`; the real functions
// are found with dlsym(RTLD_NEXT), whose own allocations are served from a
// small static buffer. Allocations made while a backtrace is recorded pass
// through uncounted.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdalign.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define FAILALLOC_EXPORT __attribute__((visibility("default")))

typedef void* malloc_fn(size_t);
typedef void free_fn(void*);
typedef void* calloc_fn(size_t, size_t);
typedef void* realloc_fn(void*, size_t);
typedef int posix_memalign_fn(void**, size_t, size_t);
typedef void* aligned_fn(size_t, size_t);
typedef void* valloc_fn(size_t);
typedef size_t usable_size_fn(void*);

static malloc_fn* real_malloc;
static free_fn* real_free;
static calloc_fn* real_calloc;
static realloc_fn* real_realloc;
static posix_memalign_fn* real_posix_memalign;
static aligned_fn* real_aligned_alloc;
static aligned_fn* real_memalign;
static valloc_fn* real_valloc;
static valloc_fn* real_pvalloc;
static usable_size_fn* real_usable_size;

// --- The static buffer for the allocations made while the real functions are
// looked up. Each block starts with a header holding its size; nothing in it
// is ever given back.

enum { bootstrap_size = 256 * 1024, bootstrap_align = 64 };
static alignas(bootstrap_align) unsigned char bootstrap[bootstrap_size];
static atomic_size_t bootstrap_used;

static bool from_bootstrap(const void* p) {
  return (const unsigned char*)p >= bootstrap && (const unsigned char*)p < bootstrap + bootstrap_size;
}

static void* bootstrap_alloc(size_t size, size_t alignment) {
  if (alignment < 16) alignment = 16;
  if (alignment > bootstrap_align || size > bootstrap_size) return NULL;
  size_t start = atomic_load(&bootstrap_used);
  size_t data;
  do {
    data = (start + sizeof(size_t) + alignment - 1) / alignment * alignment;
    if (data + size > bootstrap_size) return NULL;
  } while (!atomic_compare_exchange_weak(&bootstrap_used, &start, data + size));
  memcpy(bootstrap + data - sizeof(size_t), &size, sizeof size);
  return bootstrap + data;
}

static size_t bootstrap_block_size(const void* p) {
  size_t size;
  memcpy(&size, (const unsigned char*)p - sizeof(size_t), sizeof size);
  return size;
}

// --- Settings.

static unsigned long long fail_nth;   // 0: none
static unsigned long long fail_from;  // 0: none
static char count_file[4096];
static char backtrace_file[4096];
static char trace_file[4096];

static unsigned long long parse_count(const char* text) {
  unsigned long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value > (~0ULL - 9) / 10) return 0;
    value = value * 10 + (unsigned long long)(*text - '0');
  }
  return *text == '\0' ? value : 0;
}

static void copy_setting(char* to, size_t capacity, const char* value) {
  size_t length = strlen(value);
  if (length >= capacity) return;  // a path this long is not honoured
  memcpy(to, value, length + 1);
}

static void take_setting(const char* entry) {
  static const char nth[] = "FAILALLOC_NTH=", from[] = "FAILALLOC_FROM=";
  static const char counts[] = "FAILALLOC_COUNT_FILE=", trace[] = "FAILALLOC_BACKTRACE_FILE=";
  static const char every[] = "FAILALLOC_TRACE_FILE=";
  if (strncmp(entry, nth, sizeof nth - 1) == 0) fail_nth = parse_count(entry + sizeof nth - 1);
  if (strncmp(entry, from, sizeof from - 1) == 0) fail_from = parse_count(entry + sizeof from - 1);
  if (strncmp(entry, counts, sizeof counts - 1) == 0)
    copy_setting(count_file, sizeof count_file, entry + sizeof counts - 1);
  if (strncmp(entry, trace, sizeof trace - 1) == 0)
    copy_setting(backtrace_file, sizeof backtrace_file, entry + sizeof trace - 1);
  if (strncmp(entry, every, sizeof every - 1) == 0)
    copy_setting(trace_file, sizeof trace_file, entry + sizeof every - 1);
}

// Reads the process's starting environment entry by entry, keeping only
// entries short enough for `entry` (every setting of ours is).
static void read_settings(void) {
  int fd = open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[4096];
  char entry[8192];
  size_t length = 0;
  bool too_long = false;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\0') {
        entry[length] = '\0';
        if (!too_long) take_setting(entry);
        length = 0;
        too_long = false;
      } else if (length + 1 < sizeof entry) {
        entry[length++] = chunk[i];
      } else {
        too_long = true;
      }
    }
  }
  close(fd);
}

// --- Start: 0 not started, 1 looking the real functions up, 2 ready. The
// first allocation comes while the process has one thread only.

static atomic_int state;

static bool ready(void) {
  int seen = atomic_load_explicit(&state, memory_order_acquire);
  if (seen == 2) return true;
  if (seen == 1) return false;  // an allocation made by dlsym itself
  atomic_store(&state, 1);
  int saved = errno;
  read_settings();
  real_malloc = (malloc_fn*)dlsym(RTLD_NEXT, "malloc");
  real_free = (free_fn*)dlsym(RTLD_NEXT, "free");
  real_calloc = (calloc_fn*)dlsym(RTLD_NEXT, "calloc");
  real_realloc = (realloc_fn*)dlsym(RTLD_NEXT, "realloc");
  real_posix_memalign = (posix_memalign_fn*)dlsym(RTLD_NEXT, "posix_memalign");
  real_aligned_alloc = (aligned_fn*)dlsym(RTLD_NEXT, "aligned_alloc");
  real_memalign = (aligned_fn*)dlsym(RTLD_NEXT, "memalign");
  real_valloc = (valloc_fn*)dlsym(RTLD_NEXT, "valloc");
  real_pvalloc = (valloc_fn*)dlsym(RTLD_NEXT, "pvalloc");
  real_usable_size = (usable_size_fn*)dlsym(RTLD_NEXT, "malloc_usable_size");
  errno = saved;
  if (!real_malloc || !real_free || !real_calloc || !real_realloc || !real_memalign) {
    static const char message[] = "failalloc: the C library's allocator was not found\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    syscall(SYS_exit_group, 127);
  }
  atomic_store_explicit(&state, 2, memory_order_release);
  return true;
}

// --- Counting and failing.

static atomic_ullong allocations;
// Whether main has been entered: a failure before it lies in the start-up
// code of the loader, of a library or of the executable's initialisers.
static atomic_bool main_entered;
static atomic_bool failure_recorded;
static atomic_bool count_written;
// Set while this thread records a backtrace: its allocations (the unwinder
// loading libgcc_s, for one) are neither counted nor failed.
static __thread bool recording __attribute__((tls_model("initial-exec")));

static void write_text(int fd, const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= (size_t)n;
  }
}

static char* decimal(unsigned long long value, char* end) {
  *--end = '\0';
  do {
    *--end = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

static void record_failure(unsigned long long number, size_t size) {
  if (backtrace_file[0] == '\0' || atomic_exchange(&failure_recorded, true)) return;
  recording = true;
  int saved = errno;
  int fd = open(backtrace_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char digits[32];
    write_text(fd, "allocation ");
    write_text(fd, decimal(number, digits + sizeof digits));
    write_text(fd, " of ");
    write_text(fd, decimal(size, digits + sizeof digits));
    write_text(fd, " bytes failed in thread ");
    write_text(fd, decimal((unsigned long long)syscall(SYS_gettid), digits + sizeof digits));
    write_text(fd, (pid_t)syscall(SYS_gettid) == getpid() ? " (main)" : "");
    write_text(fd, atomic_load(&main_entered) ? ", in main\n" : ", before main\n");
    void* frames[96];
    int depth = backtrace(frames, 96);
    backtrace_symbols_fd(frames, depth, fd);
    close(fd);
  }
  errno = saved;
  recording = false;
}

static atomic_int trace_fd = -1;

static char* hex(uintptr_t value, char* end) {
  do {
    *--end = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  return end;
}

// One line per allocation, in one write (O_APPEND keeps the lines of
// several threads whole).
static void trace_allocation(unsigned long long number) {
  if (trace_file[0] == '\0' || !atomic_load(&main_entered)) return;
  recording = true;
  int saved = errno;
  int fd = atomic_load(&trace_fd);
  if (fd < 0) {
    fd = open(trace_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int expected = -1;
    if (fd >= 0 && !atomic_compare_exchange_strong(&trace_fd, &expected, fd)) {
      close(fd);
      fd = expected;
    }
  }
  if (fd >= 0) {
    void* frames[48];
    int depth = backtrace(frames, 48);
    char line[48 * 17 + 32];
    char digits[32];
    size_t used = 0;
    const char* text = decimal(number, digits + sizeof digits);
    size_t length = strlen(text);
    memcpy(line, text, length);
    used = length;
    for (int i = 0; i < depth; ++i) {
      char* end = digits + sizeof digits;
      char* start = hex((uintptr_t)frames[i], end);
      line[used++] = ' ';
      memcpy(line + used, start, (size_t)(end - start));
      used += (size_t)(end - start);
    }
    line[used++] = '\n';
    (void)!write(fd, line, used);
  }
  errno = saved;
  recording = false;
}

static void copy_maps(void) {
  if (trace_file[0] == '\0') return;
  char path[sizeof trace_file + 8];
  memcpy(path, trace_file, strlen(trace_file));
  memcpy(path + strlen(trace_file), ".maps", 6);
  int from = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  int to = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  char chunk[4096];
  ssize_t n;
  while (from >= 0 && to >= 0 && (n = read(from, chunk, sizeof chunk)) > 0) (void)!write(to, chunk, (size_t)n);
  if (from >= 0) close(from);
  if (to >= 0) close(to);
}

// Whether this allocation (of `size` bytes) is to fail; counts it.
static bool fails(size_t size) {
  if (recording) return false;
  unsigned long long number = atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed) + 1;
  trace_allocation(number);
  if (number != fail_nth && (fail_from == 0 || number < fail_from)) return false;
  record_failure(number, size);
  errno = ENOMEM;
  return true;
}

static void write_count(void) {
  if (atomic_exchange(&count_written, true)) return;
  copy_maps();
  if (count_file[0] == '\0') return;
  int fd = open(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char digits[32];
  write_text(fd, decimal(atomic_load(&allocations), digits + sizeof digits));
  write_text(fd, "\n");
  close(fd);
}

// The unwinder is loaded on the first backtrace; loading it here, outside
// any allocation, keeps that load out of the loader's locks at the moment of
// a failure.
__attribute__((constructor)) static void prepare_backtrace(void) {
  if (!ready() || (backtrace_file[0] == '\0' && trace_file[0] == '\0')) return;
  recording = true;
  void* frame[1];
  (void)backtrace(frame, 1);
  recording = false;
}

__attribute__((destructor)) static void count_at_exit(void) { write_count(); }

// --- The interposed functions.

FAILALLOC_EXPORT void* malloc(size_t size) {
  if (!ready()) return bootstrap_alloc(size, 16);
  if (fails(size)) return NULL;
  return real_malloc(size);
}

FAILALLOC_EXPORT void free(void* p) {
  if (p == NULL || from_bootstrap(p)) return;
  if (!ready()) return;  // cannot be: nothing was handed out by the real one yet
  real_free(p);
}

FAILALLOC_EXPORT void* calloc(size_t count, size_t size) {
  if (!ready()) {
    if (size != 0 && count > SIZE_MAX / size) return NULL;
    return bootstrap_alloc(count * size, 16);  // the buffer is zero and never reused
  }
  if (fails(count * size)) return NULL;
  return real_calloc(count, size);
}

FAILALLOC_EXPORT void* realloc(void* p, size_t size) {
  if (!ready() || from_bootstrap(p)) {
    void* moved = malloc(size);
    if (moved != NULL && p != NULL) {
      size_t old = bootstrap_block_size(p);
      memcpy(moved, p, old < size ? old : size);
    }
    return moved;
  }
  if (p != NULL && size == 0) return real_realloc(p, size);  // a free, not an allocation
  if (fails(size)) return NULL;
  return real_realloc(p, size);
}

FAILALLOC_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
  if (!ready()) {
    *out = bootstrap_alloc(size, alignment);
    return *out ? 0 : ENOMEM;
  }
  if (fails(size)) return ENOMEM;
  if (real_posix_memalign) return real_posix_memalign(out, alignment, size);
  *out = real_memalign(alignment, size);
  return *out ? 0 : ENOMEM;
}

FAILALLOC_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  if (!ready()) return bootstrap_alloc(size, alignment);
  if (fails(size)) return NULL;
  return real_aligned_alloc ? real_aligned_alloc(alignment, size) : real_memalign(alignment, size);
}

FAILALLOC_EXPORT void* memalign(size_t alignment, size_t size) {
  if (!ready()) return bootstrap_alloc(size, alignment);
  if (fails(size)) return NULL;
  return real_memalign(alignment, size);
}

FAILALLOC_EXPORT void* valloc(size_t size) {
  if (!ready()) return NULL;
  if (fails(size)) return NULL;
  return real_valloc ? real_valloc(size) : real_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

FAILALLOC_EXPORT void* pvalloc(size_t size) {
  if (!ready()) return NULL;
  if (fails(size)) return NULL;
  return real_pvalloc ? real_pvalloc(size) : real_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

FAILALLOC_EXPORT size_t malloc_usable_size(void* p) {
  if (p == NULL) return 0;
  if (from_bootstrap(p)) return bootstrap_block_size(p);
  if (!ready() || !real_usable_size) return 0;
  return real_usable_size(p);
}

// main is wrapped to know when it is entered.
typedef int main_fn(int, char**, char**);
typedef int start_main_fn(main_fn*, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);
static main_fn* real_main;

static int entered_main(int argc, char** argv, char** envp) {
  atomic_store(&main_entered, true);
  return real_main(argc, argv, envp);
}

FAILALLOC_EXPORT int __libc_start_main(main_fn* main, int argc, char** argv, void (*init)(void),
                                       void (*fini)(void), void (*rtld_fini)(void), void* stack_end) {
  (void)ready();
  start_main_fn* real_start = (start_main_fn*)dlsym(RTLD_NEXT, "__libc_start_main");
  real_main = main;
  return real_start(entered_main, argc, argv, init, fini, rtld_fini, stack_end);
}

// The fatal stop ends the process with _exit, past the destructors: the
// count is written here too.
FAILALLOC_EXPORT void _exit(int status) {
  write_count();
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

FAILALLOC_EXPORT void _Exit(int status) { _exit(status); }
