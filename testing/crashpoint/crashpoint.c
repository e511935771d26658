// A preload library that counts, over the whole process (all threads, one atomic counter), the calls that change
// the disk below one folder, and can kill the process at the N-th of them, cut its power there, or make that one
// call fail.
//
// Environment (nothing set: every call passes through untouched):
//   CRASHPOINT_ROOT    only calls whose path (or whose descriptor's file) lies below this folder count
//   CRASHPOINT_AT      the number of the call to act on (the first counted call is 1); "end" cuts the power as
//                      the process ends, after its last call
//   CRASHPOINT_ACTION  "kill" (SIGKILL, nothing flushed), "powercut" (SIGKILL, and what no flush made durable is
//                      lost, below) or "ENOSPC", "EIO", "EACCES" (that one call fails)
//   CRASHPOINT_CALLS   optional comma list of the kinds counted: open,write,rename,unlink,mkdir,rmdir,truncate,
//                      sync,link,chmod (default: all); "sync" takes in syncfs, which is reported as "syncfs",
//                      since it flushes a whole file system and not just the file it is called on
//   CRASHPOINT_REPORT  a file that receives "calls <total>" when the process ends, when the call was acted on a
//                      line "hit <n> <kind> <path>" ("hit end" for a cut at the end), and after a power cut one line
//                      "dropped <what> <path>" for each change it took back
//
// The calls counted: rename/renameat/renameat2, unlink/unlinkat/remove, mkdir/mkdirat, rmdir, open/openat/creat
// (and their 64 and fortified variants) with O_CREAT or O_TRUNC, mkstemp and its kin, write/pwrite/writev/
// pwritev/sendfile/copy_file_range into regular files, truncate/ftruncate, fsync/fdatasync/syncfs,
// link/linkat/symlink/symlinkat, chmod/fchmod/fchmodat. glibc's own calls from inside the library (fopen's open,
// the buffered writes of a FILE) never pass through the dynamic linker, so writable streams below the root are
// opened here and handed out as cookie streams whose every flush comes back through write() below.
//
// The power cut. The library keeps, for every change below the root, whether a flush has made it durable yet, and
// at the cut puts the disk back to the worst a power loss may leave before it kills the process:
//   - a file's data (and size) changed since its last fsync or fdatasync, or a syncfs of its file system, is what
//     it was at that flush again (a copy is taken at the first change after it); its mode likewise, which fdatasync
//     does not make durable;
//   - a name made, removed or moved in a folder since that folder's last fsync (or a syncfs) is taken back, newest
//     first: a made name goes (a folder with all in it), a removed one is back (a hard link beside the root keeps it
//     meanwhile), a moved one is back at its old name and what it replaced is back at the new one. A move is
//     durable once the folder it went into is flushed.
// Real file systems lose less (ext4's journal commits in order, and one flush often carries others' changes), but
// a program may rely on nothing more than this: one that flushes what it publishes survives it, one that leaves a
// flush out loses a file. While it is tracked, each counted call runs under one lock, with its record, so no thread
// is between a record and its change at the cut, and other threads stop at their next counted call.
#define _GNU_SOURCE
#include <dirent.h>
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

enum kind { K_OPEN, K_WRITE, K_RENAME, K_UNLINK, K_MKDIR, K_RMDIR, K_TRUNCATE, K_SYNC, K_LINK, K_CHMOD, K_SYNCFS,
            K_COUNT };
static const char* const kind_names[K_COUNT] = {"open",     "write", "rename", "unlink", "mkdir", "rmdir",
                                                "truncate", "sync",  "link",   "chmod",  "syncfs"};

enum action { A_NONE, A_KILL, A_FAIL, A_CUT };

static struct {
  int active;
  char root[PATH_MAX];
  size_t root_len;
  char real_root[PATH_MAX];
  size_t real_root_len;
  long at;
  int at_end;  // a power cut as the process ends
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
// What a power cut took back, as report lines.
static char* dropped_text;
static size_t dropped_len, dropped_cap;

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
REAL(int, chmod, const char*, mode_t)
REAL(int, fchmod, int, mode_t)
REAL(int, fchmodat, int, const char*, mode_t, int)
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

static void write_all_to(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = get_write()(fd, p, n);
    if (w <= 0) break;
    p += w;
    n -= (size_t)w;
  }
}

static void write_counts(void) {
  if (!cfg.report[0] || getpid() != cfg.pid) return;
  char text[sizeof hit_line + 64];
  int n = snprintf(text, sizeof text, "calls %ld\n%s", killed_at >= 0 ? killed_at : atomic_load(&calls), hit_line);
  if (n < 0) return;
  if ((size_t)n >= sizeof text) n = (int)sizeof text - 1;
  int fd = get_open()(cfg.report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all_to(fd, text, (size_t)n);
  if (dropped_text) write_all_to(fd, dropped_text, dropped_len);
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
  cfg.at_end = at && strcmp(at, "end") == 0;
  cfg.at = at && !cfg.at_end ? strtol(at, NULL, 10) : 0;
  const char* action = getenv("CRASHPOINT_ACTION");
  cfg.action = A_NONE;
  if (action && cfg.at > 0) {
    if (strcmp(action, "kill") == 0) cfg.action = A_KILL;
    else if (strcmp(action, "powercut") == 0) cfg.action = A_CUT;
    else if (strcmp(action, "ENOSPC") == 0) cfg.action = A_FAIL, cfg.fail_errno = ENOSPC;
    else if (strcmp(action, "EIO") == 0) cfg.action = A_FAIL, cfg.fail_errno = EIO;
    else if (strcmp(action, "EACCES") == 0) cfg.action = A_FAIL, cfg.fail_errno = EACCES;
  }
  if (action && cfg.at_end && strcmp(action, "powercut") == 0) cfg.action = A_CUT;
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

// ---- the power cut: what no flush has made durable yet ---------------------------------------------------------

static pthread_mutex_t track_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static volatile int cut_done;
static pthread_t cutter;
static int tracking_over;  // the process is ending without a cut

// Takes the lock when this call's changes are tracked (true then). After the cut, another thread's change never
// happens: the power is gone.
static int hold(void) {
  if (cfg.action != A_CUT || getpid() != cfg.pid) return 0;
  if (cut_done) {
    if (pthread_equal(cutter, pthread_self())) return 0;
    for (;;) pause();
  }
  pthread_mutex_lock(&track_lock);
  if (tracking_over) {
    pthread_mutex_unlock(&track_lock);
    return 0;
  }
  return 1;
}

static void release(int held) {
  if (held) pthread_mutex_unlock(&track_lock);
}

static void* grown(void* array, size_t* cap, size_t count, size_t size) {
  if (count < *cap) return array;
  const size_t next = *cap ? *cap * 2 : 64;
  void* bigger = realloc(array, next * size);
  if (bigger) *cap = next;
  return bigger;
}

static void proc_path(int fd, char* out, size_t size) { snprintf(out, size, "/proc/self/fd/%d", fd); }

// A descriptor of no access that keeps the file open at `fd` (or named by `path`, links followed) alive.
static int path_fd(int fd, const char* path) {
  char proc[64];
  if (!path) proc_path(fd, proc, sizeof proc);
  return get_open()(path ? path : proc, O_PATH | O_CLOEXEC);
}

// A file changed since its last flush, with what that flush made durable.
struct file_record {
  dev_t dev;
  ino_t ino;
  int fd;  // keeps the file, and so its number, alive
  int data_saved;
  char* bytes;  // NULL when it could not be read: the flushed size is all there is
  off_t size;
  int mode_saved;
  mode_t mode;
};
static struct file_record* files;
static size_t file_count, file_cap;

static char* read_whole(int fd, off_t* size) {
  char proc[64];
  proc_path(fd, proc, sizeof proc);
  const int in = get_open()(proc, O_RDONLY | O_CLOEXEC);
  if (in < 0) return NULL;
  size_t cap = 4096, len = 0;
  char* bytes = malloc(cap);
  for (;;) {
    if (!bytes) break;
    if (len == cap) {
      char* bigger = realloc(bytes, cap *= 2);
      if (!bigger) {
        free(bytes);
        bytes = NULL;
        break;
      }
      bytes = bigger;
    }
    const ssize_t n = pread(in, bytes + len, cap - len, (off_t)len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      free(bytes);
      bytes = NULL;
      break;
    }
    if (n == 0) break;
    len += (size_t)n;
  }
  close(in);
  if (bytes) *size = (off_t)len;
  return bytes;
}

// Before the first change of a file's data or mode since its flush: what the flush left. `fd` is taken over.
static void save_file(int fd, int data, int mode) {
  struct stat info;
  if (fd < 0) return;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return;
  }
  struct file_record* record = NULL;
  for (size_t i = 0; i < file_count && !record; ++i) {
    if (files[i].dev == info.st_dev && files[i].ino == info.st_ino) record = &files[i];
  }
  if (record) {
    close(fd);
  } else {
    struct file_record* more = grown(files, &file_cap, file_count, sizeof *files);
    if (!more) {
      close(fd);
      return;
    }
    files = more;
    record = &files[file_count++];
    memset(record, 0, sizeof *record);
    record->dev = info.st_dev;
    record->ino = info.st_ino;
    record->fd = fd;
  }
  if (data && !record->data_saved && S_ISREG(info.st_mode)) {
    record->data_saved = 1;
    record->size = info.st_size;
    record->bytes = read_whole(record->fd, &record->size);
  }
  if (mode && !record->mode_saved) {
    record->mode_saved = 1;
    record->mode = info.st_mode & 07777;
  }
}

static void forget_file(size_t i) {
  close(files[i].fd);
  free(files[i].bytes);
  files[i] = files[--file_count];
}

// `whole`: fsync, which makes the mode durable too; fdatasync does not.
static void file_flushed(const struct stat* info, int whole) {
  for (size_t i = 0; i < file_count; ++i) {
    struct file_record* record = &files[i];
    if (record->dev != info->st_dev || record->ino != info->st_ino) continue;
    record->data_saved = 0;
    free(record->bytes);
    record->bytes = NULL;
    if (whole) record->mode_saved = 0;
    if (!record->mode_saved) forget_file(i);
    return;
  }
}

// A folder whose names changed, held open (by a descriptor of no access) so its number is never another's.
struct folder_record {
  dev_t dev;
  ino_t ino;
  int fd;
};
static struct folder_record* folders;
static size_t folder_count, folder_cap;

enum change_kind { C_MADE, C_REMOVED, C_MOVED, C_EXCHANGED };

// A change of a name: in `folder` (a move's new place), from `from` (a move's old place).
struct name_change {
  enum change_kind kind;
  int folder;
  char* name;
  int from;
  char* from_name;
  int durable;
  char* kept;       // what was removed or replaced, as a name in the shadow folder
  int kept_folder;  // ... or an empty folder of this mode
  mode_t kept_mode;
};
static struct name_change* changes;
static size_t change_count, change_cap;

// Beside the root, on its file system: the hard links that keep removed and replaced entries until the cut.
static int shadow_fd = -1;
static char shadow_path[PATH_MAX];
static long shadow_names;

static int shadow(void) {
  if (shadow_fd >= 0) return shadow_fd;
  snprintf(shadow_path, sizeof shadow_path, "%.4000s.crashpoint-%d", cfg.real_root_len ? cfg.real_root : cfg.root,
           (int)cfg.pid);
  if (get_mkdir()(shadow_path, 0700) != 0 && errno != EEXIST) return -1;
  shadow_fd = get_open()(shadow_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return shadow_fd;
}

// The folder of `abs` as a record, and its last name; false for a path with no such name.
static int place_of(const char* abs, int* folder, char* name, size_t size) {
  char parent[PATH_MAX];
  snprintf(parent, sizeof parent, "%s", abs);
  size_t len = strlen(parent);
  while (len > 1 && parent[len - 1] == '/') parent[--len] = 0;
  char* slash = strrchr(parent, '/');
  if (!slash || !slash[1] || strcmp(slash + 1, ".") == 0 || strcmp(slash + 1, "..") == 0) return 0;
  snprintf(name, size, "%s", slash + 1);
  if (slash == parent) slash[1] = 0;
  else *slash = 0;
  const int fd = get_open()(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat info;
  if (fd < 0) return 0;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return 0;
  }
  for (size_t i = 0; i < folder_count; ++i) {
    if (folders[i].dev == info.st_dev && folders[i].ino == info.st_ino) {
      close(fd);
      *folder = (int)i;
      return 1;
    }
  }
  struct folder_record* more = grown(folders, &folder_cap, folder_count, sizeof *folders);
  if (!more) {
    close(fd);
    return 0;
  }
  folders = more;
  folders[folder_count] = (struct folder_record){info.st_dev, info.st_ino, fd};
  *folder = (int)folder_count++;
  return 1;
}

// What stands at `abs`, kept for the cut: a hard link's name in the shadow folder, or the mode of a folder (only an
// empty one can be removed or replaced).
struct kept {
  char* name;
  int folder;
  mode_t mode;
};

static struct kept keep(const char* abs) {
  struct kept kept = {NULL, 0, 0};
  struct stat info;
  if (lstat(abs, &info) != 0) return kept;
  if (S_ISDIR(info.st_mode)) {
    kept.folder = 1;
    kept.mode = info.st_mode & 07777;
    return kept;
  }
  const int dir = shadow();
  char name[32];
  snprintf(name, sizeof name, "%ld", shadow_names++);
  if (dir >= 0 && get_linkat()(AT_FDCWD, abs, dir, name, 0) == 0) kept.name = strdup(name);
  return kept;
}

static void unkeep(struct kept* kept) {
  if (kept->name) get_unlinkat()(shadow_fd, kept->name, 0);
  free(kept->name);
  kept->name = NULL;
}

static void record(enum change_kind kind, const char* abs, const char* from_abs, struct kept* kept) {
  struct name_change change = {kind, 0, NULL, -1, NULL, 0, NULL, 0, 0};
  char name[NAME_MAX + 1], from_name[NAME_MAX + 1];
  struct name_change* more = grown(changes, &change_cap, change_count, sizeof *changes);
  if (!more || !place_of(abs, &change.folder, name, sizeof name) ||
      (from_abs && !place_of(from_abs, &change.from, from_name, sizeof from_name))) {
    if (more) changes = more;
    if (kept) unkeep(kept);
    return;
  }
  changes = more;
  change.name = strdup(name);
  if (from_abs) change.from_name = strdup(from_name);
  if (kept) {
    change.kept = kept->name;
    change.kept_folder = kept->folder;
    change.kept_mode = kept->mode;
  }
  changes[change_count++] = change;
}

static void change_durable(struct name_change* change) {
  change->durable = 1;
  if (change->kept) get_unlinkat()(shadow_fd, change->kept, 0);
  free(change->kept);
  change->kept = NULL;
}

static void folder_flushed(const struct stat* info) {
  for (size_t i = 0; i < change_count; ++i) {
    const struct folder_record* folder = &folders[changes[i].folder];
    if (!changes[i].durable && folder->dev == info->st_dev && folder->ino == info->st_ino) {
      change_durable(&changes[i]);
    }
  }
  file_flushed(info, 1);
}

static void flushed(int fd, int whole) {
  struct stat info;
  if (fstat(fd, &info) != 0) return;
  if (S_ISDIR(info.st_mode)) folder_flushed(&info);
  else file_flushed(&info, whole);
}

static void file_system_flushed(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return;
  for (size_t i = file_count; i-- > 0;) {
    if (files[i].dev == info.st_dev) forget_file(i);
  }
  for (size_t i = 0; i < change_count; ++i) {
    if (!changes[i].durable && folders[changes[i].folder].dev == info.st_dev) change_durable(&changes[i]);
  }
}

// ---- the cut ---------------------------------------------------------------------------------------------------

static void dropped(const char* what, const char* path) {
  const size_t need = strlen(what) + strlen(path) + 16;
  if (dropped_len + need > dropped_cap) {
    const size_t cap = (dropped_len + need) * 2;
    char* bigger = realloc(dropped_text, cap);
    if (!bigger) return;
    dropped_text = bigger;
    dropped_cap = cap;
  }
  dropped_len += (size_t)snprintf(dropped_text + dropped_len, dropped_cap - dropped_len, "dropped %s %s\n", what, path);
}

static void path_of(int fd, const char* name, char* out, size_t size) {
  char proc[64];
  proc_path(fd, proc, sizeof proc);
  const ssize_t n = readlink(proc, out, size - 1);
  out[n > 0 ? n : 0] = 0;
  if (name) snprintf(out + strlen(out), size - strlen(out), "/%s", name);
}

// Removes the entry `name` of the folder `dir`, a folder with everything in it.
static void remove_tree_at(int dir, const char* name) {
  if (get_unlinkat()(dir, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  const int fd = get_openat()(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* entries = fdopendir(fd);
    if (!entries) {
      close(fd);
      return;
    }
    for (int removed = 1; removed;) {
      removed = 0;
      rewinddir(entries);
      for (struct dirent* e; (e = readdir(entries)) != NULL;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        remove_tree_at(dirfd(entries), e->d_name);
        removed = 1;
      }
    }
    closedir(entries);
  }
  get_unlinkat()(dir, name, AT_REMOVEDIR);
}

static void restore_files(void) {
  for (size_t i = 0; i < file_count; ++i) {
    const struct file_record* record = &files[i];
    char proc[64], path[PATH_MAX];
    proc_path(record->fd, proc, sizeof proc);
    path_of(record->fd, NULL, path, sizeof path);
    struct stat info;
    if (fstat(record->fd, &info) != 0) continue;
    if (record->data_saved) {
      int fd = get_open()(proc, O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0 && get_chmod()(proc, 0600) == 0) fd = get_open()(proc, O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd >= 0) {
        if (record->bytes) write_all_to(fd, record->bytes, (size_t)record->size);
        else get_ftruncate()(fd, record->size);
        close(fd);
      }
      dropped("data of", path);
    }
    get_chmod()(proc, record->mode_saved ? record->mode : info.st_mode & 07777);
    if (record->mode_saved) dropped("mode of", path);
  }
}

static void restore_names(void) {
  for (size_t i = change_count; i-- > 0;) {
    const struct name_change* change = &changes[i];
    if (change->durable) continue;
    const int dir = folders[change->folder].fd;
    char path[PATH_MAX];
    path_of(dir, change->name, path, sizeof path);
    switch (change->kind) {
      case C_MADE:
        remove_tree_at(dir, change->name);
        dropped("name", path);
        break;
      case C_REMOVED:
        dropped("removal of", path);
        break;
      case C_MOVED:
        // Where the old name is taken again, the moved entry is lost.
        if (get_renameat2()(dir, change->name, folders[change->from].fd, change->from_name, RENAME_NOREPLACE) != 0 &&
            errno == EEXIST) {
          remove_tree_at(dir, change->name);
        }
        dropped("move to", path);
        break;
      case C_EXCHANGED:
        get_renameat2()(dir, change->name, folders[change->from].fd, change->from_name, RENAME_EXCHANGE);
        dropped("exchange of", path);
        break;
    }
    if (change->kept) {
      get_linkat()(shadow_fd, change->kept, dir, change->name, 0);
    } else if (change->kept_folder && get_mkdirat()(dir, change->name, change->kept_mode) == 0) {
      get_fchmodat()(dir, change->name, change->kept_mode, 0);
    }
  }
}

static void drop_shadow(void) {
  if (shadow_fd < 0) return;
  close(shadow_fd);
  shadow_fd = -1;
  remove_tree_at(AT_FDCWD, shadow_path);
}

// With the lock held: the disk as a power loss now may leave it.
static void cut(void) {
  cutter = pthread_self();
  cut_done = 1;
  restore_files();
  restore_names();
  drop_shadow();
}

// As the process ends: the cut asked for at its end, or else the shadow folder goes.
static void ending(void) {
  if (cfg.action != A_CUT || getpid() != cfg.pid || cut_done) return;
  pthread_mutex_lock(&track_lock);
  if (cfg.at_end) {
    snprintf(hit_line, sizeof hit_line, "hit end\n");
    cut();
    return;  // the lock stays taken: another thread's change after this never happens
  }
  tracking_over = 1;
  drop_shadow();
  pthread_mutex_unlock(&track_lock);
}

__attribute__((destructor)) static void finish(void) {
  if (!cfg.active) return;
  ending();
  write_counts();
}

// Counts one call; false (errno set) when this call is the one to fail. A kill or a cut never returns.
static int pass(enum kind kind, const char* path) {
  if (!cfg.counted[kind]) return 1;
  const long n = atomic_fetch_add(&calls, 1) + 1;
  if (n != cfg.at || cfg.action == A_NONE) return 1;
  snprintf(hit_line, sizeof hit_line, "hit %ld %s %s\n", n, kind_names[kind], path);
  if (cfg.action == A_KILL || cfg.action == A_CUT) {
    killed_at = n;
    if (cfg.action == A_CUT && getpid() == cfg.pid) cut();
    write_counts();
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
  errno = cfg.fail_errno;
  return 0;
}

// One call of `type` that counts when `counts` (which sets `abs`): while changes are tracked it runs under the
// lock, with `before` ahead of it and `after` once it succeeded (`undo` when it failed).
#define GUARDED(type, kind, counts, call, before, after, undo) \
  do {                                                        \
    char abs[PATH_MAX];                                       \
    if (!(counts)) return call;                               \
    const int held_ = hold();                                 \
    type result_ = -1;                                        \
    if (pass((kind), abs)) {                                  \
      if (held_) {                                            \
        before;                                               \
      }                                                       \
      result_ = call;                                         \
      if (held_) {                                            \
        const int errno_ = errno;                             \
        if (result_ != -1) {                                  \
          after;                                              \
        } else {                                              \
          undo;                                               \
        }                                                     \
        errno = errno_;                                       \
      }                                                       \
    }                                                         \
    release(held_);                                           \
    return result_;                                           \
  } while (0)

#define NOTHING ((void)0)

// ---- opens -----------------------------------------------------------------------------------------------------

static int creating(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0; }
static int takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// Whether the file was there; its data kept when the open empties it.
static int before_open(const char* abs, int flags) {
  struct stat info;
  const int there = ((flags & O_NOFOLLOW) ? lstat(abs, &info) : stat(abs, &info)) == 0;
  if (there && (flags & O_TRUNC) && S_ISREG(info.st_mode)) save_file(path_fd(-1, abs), 1, 0);
  return there;
}

static void after_open(const char* abs, int flags, int there) {
  if (!there && (flags & O_CREAT)) record(C_MADE, abs, NULL, NULL);
}

#define OPENED(dirfd, call)                                                                              \
  int there_ = 0;                                                                                        \
  GUARDED(int, K_OPEN, creating(flags) && path_counts((dirfd), path, abs, sizeof abs), call,             \
          there_ = before_open(abs, flags), after_open(abs, flags, there_), NOTHING)

#define OPEN_BODY(real_call, dirfd)       \
  mode_t mode = 0;                        \
  if (takes_mode(flags)) {                \
    va_list args;                         \
    va_start(args, flags);                \
    mode = (mode_t)va_arg(args, int);     \
    va_end(args);                         \
  }                                       \
  OPENED(dirfd, real_call);

int open(const char* path, int flags, ...) { OPEN_BODY(get_open()(path, flags, mode), AT_FDCWD) }
int open64(const char* path, int flags, ...) { OPEN_BODY(get_open64()(path, flags, mode), AT_FDCWD) }
int openat(int dirfd, const char* path, int flags, ...) { OPEN_BODY(get_openat()(dirfd, path, flags, mode), dirfd) }
int openat64(int dirfd, const char* path, int flags, ...) {
  OPEN_BODY(get_openat64()(dirfd, path, flags, mode), dirfd)
}
int __open_2(const char* path, int flags) { OPENED(AT_FDCWD, get___open_2()(path, flags)); }
int __open64_2(const char* path, int flags) { OPENED(AT_FDCWD, get___open64_2()(path, flags)); }
int __openat_2(int dirfd, const char* path, int flags) { OPENED(dirfd, get___openat_2()(dirfd, path, flags)); }
int __openat64_2(int dirfd, const char* path, int flags) { OPENED(dirfd, get___openat64_2()(dirfd, path, flags)); }
int creat(const char* path, mode_t mode) {
  const int flags = O_CREAT | O_WRONLY | O_TRUNC;
  OPENED(AT_FDCWD, get_creat()(path, mode));
}
int creat64(const char* path, mode_t mode) {
  const int flags = O_CREAT | O_WRONLY | O_TRUNC;
  OPENED(AT_FDCWD, get_creat64()(path, mode));
}

static void made_from_template(const char* templ) {
  char abs[PATH_MAX];
  if (absolute(AT_FDCWD, templ, abs, sizeof abs)) record(C_MADE, abs, NULL, NULL);
}

#define MKSTEMP(call, templ) \
  GUARDED(int, K_OPEN, path_counts(AT_FDCWD, templ, abs, sizeof abs), call, NOTHING, made_from_template(templ), NOTHING)

int mkstemp(char* t) { MKSTEMP(get_mkstemp()(t), t); }
int mkstemp64(char* t) { MKSTEMP(get_mkstemp64()(t), t); }
int mkostemp(char* t, int flags) { MKSTEMP(get_mkostemp()(t, flags), t); }
int mkostemp64(char* t, int flags) { MKSTEMP(get_mkostemp64()(t, flags), t); }
int mkstemps(char* t, int suffix) { MKSTEMP(get_mkstemps()(t, suffix), t); }
int mkostemps(char* t, int suffix, int flags) { MKSTEMP(get_mkostemps()(t, suffix, flags), t); }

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

// A move's two places, and what it replaces.
struct move {
  char from[PATH_MAX];
  char to[PATH_MAX];
  struct kept kept;
};

static void before_move(struct move* m, int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  if (!absolute(fromfd, from, m->from, sizeof m->from) || !absolute(tofd, to, m->to, sizeof m->to)) {
    m->from[0] = m->to[0] = 0;
    return;
  }
  if (!(flags & (RENAME_NOREPLACE | RENAME_EXCHANGE))) m->kept = keep(m->to);
}

static void after_move(struct move* m, unsigned flags) {
  if (m->to[0]) record((flags & RENAME_EXCHANGE) ? C_EXCHANGED : C_MOVED, m->to, m->from, &m->kept);
}

#define MOVED(fromfd, from, tofd, to, flags, call)                                                            \
  struct move m_ = {{0}, {0}, {NULL, 0, 0}};                                                                  \
  GUARDED(int, K_RENAME, either_counts((fromfd), (from), (tofd), (to), abs, sizeof abs), call,                \
          before_move(&m_, (fromfd), (from), (tofd), (to), (flags)), after_move(&m_, (flags)), unkeep(&m_.kept))

int rename(const char* from, const char* to) { MOVED(AT_FDCWD, from, AT_FDCWD, to, 0u, get_rename()(from, to)); }
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  MOVED(fromfd, from, tofd, to, 0u, get_renameat()(fromfd, from, tofd, to));
}
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  MOVED(fromfd, from, tofd, to, flags, get_renameat2()(fromfd, from, tofd, to, flags));
}

#define REMOVED(kind, dirfd, path, call)                                                               \
  struct kept kept_ = {NULL, 0, 0};                                                                    \
  GUARDED(int, (kind), path_counts((dirfd), (path), abs, sizeof abs), call, kept_ = keep(abs),         \
          record(C_REMOVED, abs, NULL, &kept_), unkeep(&kept_))

int unlink(const char* path) { REMOVED(K_UNLINK, AT_FDCWD, path, get_unlink()(path)); }
int unlinkat(int dirfd, const char* path, int flags) {
  REMOVED((flags & AT_REMOVEDIR) ? K_RMDIR : K_UNLINK, dirfd, path, get_unlinkat()(dirfd, path, flags));
}
int remove(const char* path) {
  struct stat info;
  const int folder = lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
  REMOVED(folder ? K_RMDIR : K_UNLINK, AT_FDCWD, path, get_remove()(path));
}
int rmdir(const char* path) { REMOVED(K_RMDIR, AT_FDCWD, path, get_rmdir()(path)); }

#define MADE(kind, dirfd, path, call) \
  GUARDED(int, (kind), path_counts((dirfd), (path), abs, sizeof abs), call, NOTHING, record(C_MADE, abs, NULL, NULL), NOTHING)

int mkdir(const char* path, mode_t mode) { MADE(K_MKDIR, AT_FDCWD, path, get_mkdir()(path, mode)); }
int mkdirat(int dirfd, const char* path, mode_t mode) { MADE(K_MKDIR, dirfd, path, get_mkdirat()(dirfd, path, mode)); }
int link(const char* from, const char* to) { MADE(K_LINK, AT_FDCWD, to, get_link()(from, to)); }
int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  MADE(K_LINK, tofd, to, get_linkat()(fromfd, from, tofd, to, flags));
}
int symlink(const char* target, const char* path) { MADE(K_LINK, AT_FDCWD, path, get_symlink()(target, path)); }
int symlinkat(const char* target, int dirfd, const char* path) {
  MADE(K_LINK, dirfd, path, get_symlinkat()(target, dirfd, path));
}

// A change of the file a path names (links followed): its data, or its mode.
#define CHANGED_AT(kind, dirfd, path, call, data, mode) \
  GUARDED(int, (kind), path_counts((dirfd), (path), abs, sizeof abs), call, save_file(path_fd(-1, abs), (data), (mode)), NOTHING, NOTHING)

int truncate(const char* path, off_t length) { CHANGED_AT(K_TRUNCATE, AT_FDCWD, path, get_truncate()(path, length), 1, 0); }
int truncate64(const char* path, off_t length) {
  CHANGED_AT(K_TRUNCATE, AT_FDCWD, path, get_truncate64()(path, length), 1, 0);
}
int chmod(const char* path, mode_t mode) { CHANGED_AT(K_CHMOD, AT_FDCWD, path, get_chmod()(path, mode), 0, 1); }
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  CHANGED_AT(K_CHMOD, dirfd, path, get_fchmodat()(dirfd, path, mode, flags), 0, 1);
}

// ---- descriptors -----------------------------------------------------------------------------------------------

// A change of the file open at `fd`.
#define CHANGED(type, kind, fd, regular, call, data, mode) \
  GUARDED(type, (kind), fd_counts((fd), (regular), abs, sizeof abs), call, save_file(path_fd((fd), NULL), (data), (mode)), NOTHING, NOTHING)

int fchmod(int fd, mode_t mode) { CHANGED(int, K_CHMOD, fd, 0, get_fchmod()(fd, mode), 0, 1); }
int ftruncate(int fd, off_t length) { CHANGED(int, K_TRUNCATE, fd, 1, get_ftruncate()(fd, length), 1, 0); }
int ftruncate64(int fd, off_t length) { CHANGED(int, K_TRUNCATE, fd, 1, get_ftruncate64()(fd, length), 1, 0); }
ssize_t write(int fd, const void* data, size_t size) {
  CHANGED(ssize_t, K_WRITE, fd, 1, get_write()(fd, data, size), 1, 0);
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  CHANGED(ssize_t, K_WRITE, fd, 1, get_pwrite()(fd, data, size, at), 1, 0);
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
  CHANGED(ssize_t, K_WRITE, fd, 1, get_pwrite64()(fd, data, size, at), 1, 0);
}
ssize_t writev(int fd, const struct iovec* parts, int count) {
  CHANGED(ssize_t, K_WRITE, fd, 1, get_writev()(fd, parts, count), 1, 0);
}
ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t at) {
  CHANGED(ssize_t, K_WRITE, fd, 1, get_pwritev()(fd, parts, count, at), 1, 0);
}
ssize_t pwritev64(int fd, const struct iovec* parts, int count, off_t at) {
  CHANGED(ssize_t, K_WRITE, fd, 1, get_pwritev64()(fd, parts, count, at), 1, 0);
}
ssize_t sendfile(int out, int in, off_t* at, size_t size) {
  CHANGED(ssize_t, K_WRITE, out, 1, get_sendfile()(out, in, at, size), 1, 0);
}
ssize_t sendfile64(int out, int in, off_t* at, size_t size) {
  CHANGED(ssize_t, K_WRITE, out, 1, get_sendfile64()(out, in, at, size), 1, 0);
}
ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t size, unsigned flags) {
  CHANGED(ssize_t, K_WRITE, out, 1, get_copy_file_range()(in, in_at, out, out_at, size, flags), 1, 0);
}

#define FLUSHED(kind, fd, call, after) \
  GUARDED(int, (kind), fd_counts((fd), 0, abs, sizeof abs), call, NOTHING, after, NOTHING)

int fsync(int fd) { FLUSHED(K_SYNC, fd, get_fsync()(fd), flushed(fd, 1)); }
int fdatasync(int fd) { FLUSHED(K_SYNC, fd, get_fdatasync()(fd), flushed(fd, 0)); }
int syncfs(int fd) { FLUSHED(K_SYNCFS, fd, get_syncfs()(fd), file_system_flushed(fd)); }

// ---- the end of the process ------------------------------------------------------------------------------------

void _exit(int status) {
  if (cfg.active) {
    ending();
    write_counts();
  }
  get__exit()(status);
  __builtin_unreachable();
}
void _Exit(int status) {
  if (cfg.active) {
    ending();
    write_counts();
  }
  get__Exit()(status);
  __builtin_unreachable();
}
