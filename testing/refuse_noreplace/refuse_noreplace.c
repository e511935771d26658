// Preloaded into a program, this library answers renameat2 with RENAME_NOREPLACE as NFS and some FUSE file systems
// do, with EINVAL, and passes every other call (other flags included) to the next library: the program's fallback
// for such file systems then runs on any disk. Preloaded ahead of the crash-point library, the refused call never
// reaches it, so a refused rename is no disk change there either.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned);

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  if (flags & RENAME_NOREPLACE) {
    errno = EINVAL;
    return -1;
  }
  static renameat2_fn next;
  if (!next) next = (renameat2_fn)dlsym(RTLD_NEXT, "renameat2");
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fromfd, from, tofd, to, flags);
}
