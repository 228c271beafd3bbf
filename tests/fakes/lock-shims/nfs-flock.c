// NFS's flock(): the client emulates it with a byte-range lock of the whole file, so an
// exclusive lock needs a descriptor open for writing, and one that is not (a folder, a
// file opened for reading) is refused with EBADF (flock(2), NOTES). Every other lock
// goes to the system's flock.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/file.h>

int flock(int fd, int operation) {
  static int (*system_flock)(int, int);
  if (system_flock == NULL) system_flock = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  if ((operation & LOCK_EX) != 0) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
  }
  return system_flock(fd, operation);
}
