// A preload library that counts, over the whole process (all threads, one atomic counter), the calls that change
// the disk below one folder, and can kill the process at the N-th of them or make that one call fail.
//
// Environment (nothing set: every call passes through untouched):
//   CRASHPOINT_ROOT    only calls whose path (or whose descriptor's file) lies below this folder count
//   CRASHPOINT_AT      the number of the call to act on (the first counted call is 1)
//   CRASHPOINT_ACTION  "kill" (SIGKILL, nothing flushed) or "ENOSPC", "EIO", "EACCES" (that one call fails)
//   CRASHPOINT_CALLS   optional comma list of the kinds counted: open,write,rename,unlink,mkdir,rmdir,truncate,
//                      sync,link (default: all); "sync" takes in syncfs, which is reported as "syncfs", since it
//                      flushes a whole file system and not just the file it is called on
//   CRASHPOINT_REPORT  a file that receives "calls <total>" when the process ends, and, when the call was acted
//                      on, a line "hit <n> <kind> <path>"
//
// The calls counted: rename/renameat/renameat2, unlink/unlinkat/remove, mkdir/mkdirat, rmdir, open/openat/creat
// (and their 64 and fortified variants) with O_CREAT or O_TRUNC, mkstemp and its kin, write/pwrite/writev/
// pwritev/sendfile/copy_file_range into regular files, truncate/ftruncate, fsync/fdatasync/syncfs,
// link/linkat/symlink/symlinkat. glibc's own calls from inside the library (fopen's open, the buffered writes of a
// FILE) never pass through the dynamic linker, so writable streams below the root are opened here and handed out
// as cookie streams whose every flush comes back through write() below.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum kind { K_OPEN, K_WRITE, K_RENAME, K_UNLINK, K_MKDIR, K_RMDIR, K_TRUNCATE, K_SYNC, K_LINK, K_SYNCFS, K_COUNT };
static const char* const kind_names[K_COUNT] = {"open",   "write",    "rename", "unlink", "mkdir",
                                                "rmdir",  "truncate", "sync",   "link",   "syncfs"};

enum action { A_NONE, A_KILL, A_FAIL };

static struct {
  int active;
  char root[PATH_MAX];
  size_t root_len;
  char real_root[PATH_MAX];
  size_t real_root_len;
  long at;
  enum action action;
  int fail_errno;
  int counted[K_COUNT];
  char report[PATH_MAX];
  pid_t pid;  // a forked child that never ran a program of its own does not write the report
} cfg;

static atomic_long calls;
static char hit_line[PATH_MAX + 64];
// At a kill, the call that ends the process: other threads may count on for a moment before the signal lands.
static long killed_at = -1;

#define REAL(ret, name, ...)                                                  \
  static ret (*real_##name)(__VA_ARGS__);                                     \
  static ret (*get_##name(void))(__VA_ARGS__) {                               \
    if (!real_##name) real_##name = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name); \
    return real_##name;                                                       \
  }

REAL(int, open, const char*, int, ...)
REAL(int, open64, const char*, int, ...)
REAL(int, __open_2, const char*, int)
REAL(int, __open64_2, const char*, int)
REAL(int, openat, int, const char*, int, ...)
REAL(int, openat64, int, const char*, int, ...)
REAL(int, __openat_2, int, const char*, int)
REAL(int, __openat64_2, int, const char*, int)
REAL(int, creat, const char*, mode_t)
REAL(int, creat64, const char*, mode_t)
REAL(FILE*, fopen, const char*, const char*)
REAL(FILE*, fopen64, const char*, const char*)
REAL(FILE*, fdopen, int, const char*)
REAL(int, fileno, FILE*)
REAL(int, fileno_unlocked, FILE*)
REAL(int, rename, const char*, const char*)
REAL(int, renameat, int, const char*, int, const char*)
REAL(int, renameat2, int, const char*, int, const char*, unsigned)
REAL(int, unlink, const char*)
REAL(int, unlinkat, int, const char*, int)
REAL(int, remove, const char*)
REAL(int, rmdir, const char*)
REAL(int, mkdir, const char*, mode_t)
REAL(int, mkdirat, int, const char*, mode_t)
REAL(int, link, const char*, const char*)
REAL(int, linkat, int, const char*, int, const char*, int)
REAL(int, symlink, const char*, const char*)
REAL(int, symlinkat, const char*, int, const char*)
REAL(int, truncate, const char*, off_t)
REAL(int, truncate64, const char*, off_t)
REAL(int, ftruncate, int, off_t)
REAL(int, ftruncate64, int, off_t)
REAL(ssize_t, write, int, const void*, size_t)
REAL(ssize_t, pwrite, int, const void*, size_t, off_t)
REAL(ssize_t, pwrite64, int, const void*, size_t, off_t)
REAL(ssize_t, writev, int, const struct iovec*, int)
REAL(ssize_t, pwritev, int, const struct iovec*, int, off_t)
REAL(ssize_t, pwritev64, int, const struct iovec*, int, off_t)
REAL(ssize_t, sendfile, int, int, off_t*, size_t)
REAL(ssize_t, sendfile64, int, int, off_t*, size_t)
REAL(ssize_t, copy_file_range, int, off_t*, int, off_t*, size_t, unsigned)
REAL(int, fsync, int)
REAL(int, fdatasync, int)
REAL(int, syncfs, int)
REAL(int, mkstemp, char*)
REAL(int, mkstemp64, char*)
REAL(int, mkostemp, char*, int)
REAL(int, mkostemp64, char*, int)
REAL(int, mkstemps, char*, int)
REAL(int, mkostemps, char*, int, int)
REAL(void, _exit, int)
REAL(void, _Exit, int)

// ---- configuration and the report ------------------------------------------------------------------------------

static void write_counts(void) {
  if (!cfg.report[0] || getpid() != cfg.pid) return;
  char text[sizeof hit_line + 64];
  int n = snprintf(text, sizeof text, "calls %ld\n%s", killed_at >= 0 ? killed_at : atomic_load(&calls), hit_line);
  if (n < 0) return;
  if ((size_t)n >= sizeof text) n = (int)sizeof text - 1;
  int fd = get_open()(cfg.report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = text;
  while (n > 0) {
    ssize_t w = get_write()(fd, p, (size_t)n);
    if (w <= 0) break;
    p += w;
    n -= (int)w;
  }
  close(fd);
}

__attribute__((constructor)) static void configure(void) {
  const char* root = getenv("CRASHPOINT_ROOT");
  if (!root || root[0] != '/') return;
  snprintf(cfg.root, sizeof cfg.root, "%s", root);
  cfg.root_len = strlen(cfg.root);
  while (cfg.root_len > 1 && cfg.root[cfg.root_len - 1] == '/') cfg.root[--cfg.root_len] = 0;
  if (realpath(cfg.root, cfg.real_root)) cfg.real_root_len = strlen(cfg.real_root);
  const char* at = getenv("CRASHPOINT_AT");
  cfg.at = at ? strtol(at, NULL, 10) : 0;
  const char* action = getenv("CRASHPOINT_ACTION");
  cfg.action = A_NONE;
  if (action && cfg.at > 0) {
    if (strcmp(action, "kill") == 0) cfg.action = A_KILL;
    else if (strcmp(action, "ENOSPC") == 0) cfg.action = A_FAIL, cfg.fail_errno = ENOSPC;
    else if (strcmp(action, "EIO") == 0) cfg.action = A_FAIL, cfg.fail_errno = EIO;
    else if (strcmp(action, "EACCES") == 0) cfg.action = A_FAIL, cfg.fail_errno = EACCES;
  }
  const char* kinds = getenv("CRASHPOINT_CALLS");
  for (int k = 0; k < K_COUNT; ++k) cfg.counted[k] = !kinds || !kinds[0];
  if (kinds && kinds[0]) {
    for (int k = 0; k < K_COUNT; ++k) {
      const size_t len = strlen(kind_names[k]);
      for (const char* p = kinds; (p = strstr(p, kind_names[k])) != NULL; p += len) {
        if ((p == kinds || p[-1] == ',') && (p[len] == 0 || p[len] == ',')) cfg.counted[k] = 1;
      }
    }
  }
  cfg.counted[K_SYNCFS] = cfg.counted[K_SYNCFS] || cfg.counted[K_SYNC];
  const char* report = getenv("CRASHPOINT_REPORT");
  if (report) snprintf(cfg.report, sizeof cfg.report, "%s", report);
  cfg.pid = getpid();
  cfg.active = 1;
}

__attribute__((destructor)) static void finish(void) {
  if (cfg.active) write_counts();
}

// ---- which calls count -----------------------------------------------------------------------------------------

static int below(const char* path, const char* root, size_t len) {
  return len > 0 && strncmp(path, root, len) == 0 && (path[len] == 0 || path[len] == '/' || len == 1);
}

static int below_root(const char* path) {
  return below(path, cfg.root, cfg.root_len) || below(path, cfg.real_root, cfg.real_root_len);
}

// The absolute form of `path` seen from `dirfd`, without resolving links (the root may be reached through one).
static int absolute(int dirfd, const char* path, char* out, size_t size) {
  if (!path) return 0;
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return 1;
  }
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t n = readlink(link, base, sizeof base - 1);
    if (n <= 0) return 0;
    base[n] = 0;
  }
  snprintf(out, size, "%s/%s", base, path);
  return 1;
}

static int path_counts(int dirfd, const char* path, char* out, size_t size) {
  return cfg.active && absolute(dirfd, path, out, size) && below_root(out);
}

// The file open at `fd`, when it lies below the root (and is a regular file when `regular_only`).
static int fd_counts(int fd, int regular_only, char* out, size_t size) {
  if (!cfg.active || fd < 0) return 0;
  if (regular_only) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  }
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  if (n <= 0) return 0;
  out[n] = 0;
  return below_root(out);
}

// Counts one call; false (errno set) when this call is the one to fail. A kill never returns.
static int pass(enum kind kind, const char* path) {
  if (!cfg.counted[kind]) return 1;
  const long n = atomic_fetch_add(&calls, 1) + 1;
  if (n != cfg.at || cfg.action == A_NONE) return 1;
  snprintf(hit_line, sizeof hit_line, "hit %ld %s %s\n", n, kind_names[kind], path);
  if (cfg.action == A_KILL) {
    killed_at = n;
    write_counts();
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
  errno = cfg.fail_errno;
  return 0;
}

#define PATH_CHECK(kind, dirfd, path, fail)            \
  do {                                                 \
    char abs_[PATH_MAX];                               \
    if (path_counts((dirfd), (path), abs_, sizeof abs_) && !pass((kind), abs_)) return (fail); \
  } while (0)

#define FD_CHECK(kind, fd, regular, fail)                \
  do {                                                   \
    char abs_[PATH_MAX];                                 \
    if (fd_counts((fd), (regular), abs_, sizeof abs_) && !pass((kind), abs_)) return (fail); \
  } while (0)

static int creating(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0; }
static int takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// ---- opens -----------------------------------------------------------------------------------------------------

#define OPEN_BODY(real_call, dirfd)                                   \
  mode_t mode = 0;                                                    \
  if (takes_mode(flags)) {                                            \
    va_list args;                                                     \
    va_start(args, flags);                                            \
    mode = (mode_t)va_arg(args, int);                                 \
    va_end(args);                                                     \
  }                                                                   \
  if (creating(flags)) PATH_CHECK(K_OPEN, dirfd, path, -1);           \
  return real_call;

int open(const char* path, int flags, ...) { OPEN_BODY(get_open()(path, flags, mode), AT_FDCWD) }
int open64(const char* path, int flags, ...) { OPEN_BODY(get_open64()(path, flags, mode), AT_FDCWD) }
int openat(int dirfd, const char* path, int flags, ...) { OPEN_BODY(get_openat()(dirfd, path, flags, mode), dirfd) }
int openat64(int dirfd, const char* path, int flags, ...) {
  OPEN_BODY(get_openat64()(dirfd, path, flags, mode), dirfd)
}
int __open_2(const char* path, int flags) {
  if (creating(flags)) PATH_CHECK(K_OPEN, AT_FDCWD, path, -1);
  return get___open_2()(path, flags);
}
int __open64_2(const char* path, int flags) {
  if (creating(flags)) PATH_CHECK(K_OPEN, AT_FDCWD, path, -1);
  return get___open64_2()(path, flags);
}
int __openat_2(int dirfd, const char* path, int flags) {
  if (creating(flags)) PATH_CHECK(K_OPEN, dirfd, path, -1);
  return get___openat_2()(dirfd, path, flags);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  if (creating(flags)) PATH_CHECK(K_OPEN, dirfd, path, -1);
  return get___openat64_2()(dirfd, path, flags);
}
int creat(const char* path, mode_t mode) {
  PATH_CHECK(K_OPEN, AT_FDCWD, path, -1);
  return get_creat()(path, mode);
}
int creat64(const char* path, mode_t mode) {
  PATH_CHECK(K_OPEN, AT_FDCWD, path, -1);
  return get_creat64()(path, mode);
}

#define MKSTEMP(call, templ)                      \
  PATH_CHECK(K_OPEN, AT_FDCWD, templ, -1);        \
  return call;

int mkstemp(char* t) { MKSTEMP(get_mkstemp()(t), t) }
int mkstemp64(char* t) { MKSTEMP(get_mkstemp64()(t), t) }
int mkostemp(char* t, int flags) { MKSTEMP(get_mkostemp()(t, flags), t) }
int mkostemp64(char* t, int flags) { MKSTEMP(get_mkostemp64()(t, flags), t) }
int mkstemps(char* t, int suffix) { MKSTEMP(get_mkstemps()(t, suffix), t) }
int mkostemps(char* t, int suffix, int flags) { MKSTEMP(get_mkostemps()(t, suffix, flags), t) }

// ---- streams: a writable stream below the root writes through write() here --------------------------------------

struct cookie {
  int fd;
  FILE* stream;
};

static pthread_mutex_t streams_lock = PTHREAD_MUTEX_INITIALIZER;
static struct cookie* streams[1024];

static void remember(struct cookie* c) {
  pthread_mutex_lock(&streams_lock);
  for (size_t i = 0; i < sizeof streams / sizeof *streams; ++i) {
    if (!streams[i]) {
      streams[i] = c;
      break;
    }
  }
  pthread_mutex_unlock(&streams_lock);
}

static void forget(struct cookie* c) {
  pthread_mutex_lock(&streams_lock);
  for (size_t i = 0; i < sizeof streams / sizeof *streams; ++i) {
    if (streams[i] == c) streams[i] = NULL;
  }
  pthread_mutex_unlock(&streams_lock);
}

static int stream_fd(FILE* stream) {
  int fd = -1;
  pthread_mutex_lock(&streams_lock);
  for (size_t i = 0; i < sizeof streams / sizeof *streams; ++i) {
    if (streams[i] && streams[i]->stream == stream) fd = streams[i]->fd;
  }
  pthread_mutex_unlock(&streams_lock);
  return fd;
}

static ssize_t cookie_read(void* c, char* buffer, size_t size) { return read(((struct cookie*)c)->fd, buffer, size); }
static ssize_t cookie_write(void* c, const char* buffer, size_t size) {
  return write(((struct cookie*)c)->fd, buffer, size);
}
static int cookie_seek(void* c, off64_t* offset, int whence) {
  const off_t at = lseek(((struct cookie*)c)->fd, (off_t)*offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}
static int cookie_close(void* c) {
  struct cookie* cookie = c;
  forget(cookie);
  const int result = close(cookie->fd);
  free(cookie);
  return result;
}

static FILE* wrap(int fd, const char* mode) {
  char plain[4] = {0};
  plain[0] = mode[0];
  if (strchr(mode, '+')) plain[1] = '+';
  struct cookie* c = malloc(sizeof *c);
  if (!c) return NULL;
  c->fd = fd;
  cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
  c->stream = fopencookie(c, plain, io);
  if (!c->stream) {
    free(c);
    return NULL;
  }
  remember(c);
  return c->stream;
}

static int writable(const char* mode) { return mode && (mode[0] == 'w' || mode[0] == 'a' || strchr(mode, '+')); }

static FILE* open_stream(FILE* (*real)(const char*, const char*), const char* path, const char* mode) {
  char abs[PATH_MAX];
  if (!writable(mode) || !(mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a') ||
      !path_counts(AT_FDCWD, path, abs, sizeof abs)) {
    return real(path, mode);
  }
  int flags = strchr(mode, '+') ? O_RDWR : O_WRONLY;
  if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
  if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
  if (strchr(mode, 'x')) flags |= O_EXCL;
  if (strchr(mode, 'e')) flags |= O_CLOEXEC;
  const int fd = open(path, flags, 0666);
  if (fd < 0) return NULL;
  FILE* stream = wrap(fd, mode);
  if (!stream) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return stream;
}

FILE* fopen(const char* path, const char* mode) { return open_stream(get_fopen(), path, mode); }
FILE* fopen64(const char* path, const char* mode) { return open_stream(get_fopen64(), path, mode); }

FILE* fdopen(int fd, const char* mode) {
  char abs[PATH_MAX];
  if (writable(mode) && fd_counts(fd, 1, abs, sizeof abs)) return wrap(fd, mode);
  return get_fdopen()(fd, mode);
}

int fileno(FILE* stream) {
  const int fd = stream_fd(stream);
  return fd >= 0 ? fd : get_fileno()(stream);
}
int fileno_unlocked(FILE* stream) {
  const int fd = stream_fd(stream);
  return fd >= 0 ? fd : get_fileno_unlocked()(stream);
}

// ---- names -----------------------------------------------------------------------------------------------------

static int either_counts(int dirfd1, const char* p1, int dirfd2, const char* p2, char* out, size_t size) {
  return path_counts(dirfd1, p1, out, size) || path_counts(dirfd2, p2, out, size);
}

#define TWO_PATHS(kind, d1, p1, d2, p2)                                           \
  do {                                                                            \
    char abs_[PATH_MAX];                                                          \
    if (either_counts((d1), (p1), (d2), (p2), abs_, sizeof abs_) && !pass((kind), abs_)) return -1; \
  } while (0)

int rename(const char* from, const char* to) {
  TWO_PATHS(K_RENAME, AT_FDCWD, from, AT_FDCWD, to);
  return get_rename()(from, to);
}
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  TWO_PATHS(K_RENAME, fromfd, from, tofd, to);
  return get_renameat()(fromfd, from, tofd, to);
}
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  TWO_PATHS(K_RENAME, fromfd, from, tofd, to);
  return get_renameat2()(fromfd, from, tofd, to, flags);
}
int unlink(const char* path) {
  PATH_CHECK(K_UNLINK, AT_FDCWD, path, -1);
  return get_unlink()(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
  PATH_CHECK((flags & AT_REMOVEDIR) ? K_RMDIR : K_UNLINK, dirfd, path, -1);
  return get_unlinkat()(dirfd, path, flags);
}
int remove(const char* path) {
  struct stat info;
  const int folder = lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
  PATH_CHECK(folder ? K_RMDIR : K_UNLINK, AT_FDCWD, path, -1);
  return get_remove()(path);
}
int rmdir(const char* path) {
  PATH_CHECK(K_RMDIR, AT_FDCWD, path, -1);
  return get_rmdir()(path);
}
int mkdir(const char* path, mode_t mode) {
  PATH_CHECK(K_MKDIR, AT_FDCWD, path, -1);
  return get_mkdir()(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  PATH_CHECK(K_MKDIR, dirfd, path, -1);
  return get_mkdirat()(dirfd, path, mode);
}
int link(const char* from, const char* to) {
  PATH_CHECK(K_LINK, AT_FDCWD, to, -1);
  return get_link()(from, to);
}
int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  PATH_CHECK(K_LINK, tofd, to, -1);
  return get_linkat()(fromfd, from, tofd, to, flags);
}
int symlink(const char* target, const char* path) {
  PATH_CHECK(K_LINK, AT_FDCWD, path, -1);
  return get_symlink()(target, path);
}
int symlinkat(const char* target, int dirfd, const char* path) {
  PATH_CHECK(K_LINK, dirfd, path, -1);
  return get_symlinkat()(target, dirfd, path);
}
int truncate(const char* path, off_t length) {
  PATH_CHECK(K_TRUNCATE, AT_FDCWD, path, -1);
  return get_truncate()(path, length);
}
int truncate64(const char* path, off_t length) {
  PATH_CHECK(K_TRUNCATE, AT_FDCWD, path, -1);
  return get_truncate64()(path, length);
}

// ---- descriptors -----------------------------------------------------------------------------------------------

int ftruncate(int fd, off_t length) {
  FD_CHECK(K_TRUNCATE, fd, 1, -1);
  return get_ftruncate()(fd, length);
}
int ftruncate64(int fd, off_t length) {
  FD_CHECK(K_TRUNCATE, fd, 1, -1);
  return get_ftruncate64()(fd, length);
}
ssize_t write(int fd, const void* data, size_t size) {
  FD_CHECK(K_WRITE, fd, 1, -1);
  return get_write()(fd, data, size);
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  FD_CHECK(K_WRITE, fd, 1, -1);
  return get_pwrite()(fd, data, size, at);
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
  FD_CHECK(K_WRITE, fd, 1, -1);
  return get_pwrite64()(fd, data, size, at);
}
ssize_t writev(int fd, const struct iovec* parts, int count) {
  FD_CHECK(K_WRITE, fd, 1, -1);
  return get_writev()(fd, parts, count);
}
ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t at) {
  FD_CHECK(K_WRITE, fd, 1, -1);
  return get_pwritev()(fd, parts, count, at);
}
ssize_t pwritev64(int fd, const struct iovec* parts, int count, off_t at) {
  FD_CHECK(K_WRITE, fd, 1, -1);
  return get_pwritev64()(fd, parts, count, at);
}
ssize_t sendfile(int out, int in, off_t* at, size_t size) {
  FD_CHECK(K_WRITE, out, 1, -1);
  return get_sendfile()(out, in, at, size);
}
ssize_t sendfile64(int out, int in, off_t* at, size_t size) {
  FD_CHECK(K_WRITE, out, 1, -1);
  return get_sendfile64()(out, in, at, size);
}
ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t size, unsigned flags) {
  FD_CHECK(K_WRITE, out, 1, -1);
  return get_copy_file_range()(in, in_at, out, out_at, size, flags);
}
int fsync(int fd) {
  FD_CHECK(K_SYNC, fd, 0, -1);
  return get_fsync()(fd);
}
int fdatasync(int fd) {
  FD_CHECK(K_SYNC, fd, 0, -1);
  return get_fdatasync()(fd);
}
int syncfs(int fd) {
  FD_CHECK(K_SYNCFS, fd, 0, -1);
  return get_syncfs()(fd);
}

// ---- the end of the process ------------------------------------------------------------------------------------

void _exit(int status) {
  if (cfg.active) write_counts();
  get__exit()(status);
  __builtin_unreachable();
}
void _Exit(int status) {
  if (cfg.active) write_counts();
  get__Exit()(status);
  __builtin_unreachable();
}
