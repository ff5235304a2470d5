// C entry points into the seam for the baseline program; each forwards one
// call. The benchmark counts them as part of the seam, not of the baseline.
#include "tests/bench/seam.h"

#include "sys/sys.h"

namespace sys = otanote::sys;

namespace {

// The seam_stream type is only declared, never defined, so a handle the baseline holds is a
// sys::stream pointer that seam_fopen cast; this cast turns it back before each stream call.
sys::stream *sys_stream(seam_stream *s) { return reinterpret_cast<sys::stream *>(s); }

} // namespace

extern "C" {

// Each wrapper passes its arguments and result through unchanged, so the baseline sees exactly the
// return values the seam gives the tool, failures included.
int seam_open(const char *path, int flags) { return sys::open(path, flags); }
int seam_close(int fd) { return sys::close(fd); }
ssize_t seam_read(int fd, void *buf, size_t count) { return sys::read(fd, buf, count); }
ssize_t seam_write(int fd, const void *buf, size_t count) { return sys::write(fd, buf, count); }
off_t seam_lseek(int fd, off_t offset, int whence) { return sys::lseek(fd, offset, whence); }
int seam_ioctl(int fd, unsigned long request, void *arg) { return sys::ioctl(fd, request, arg); }
int seam_fstat(int fd, struct stat *st) { return sys::fstat(fd, st); }
int seam_access(const char *path, int mode) { return sys::access(path, mode); }
int seam_flock(int fd, int operation) { return sys::flock(fd, operation); }
int seam_signal_mask(int how, const sigset_t *set, sigset_t *old) { return sys::signal_mask(how, set, old); }

seam_stream *seam_fopen(const char *path, const char *mode)
{
    // A null stream from sys::fopen stays null through the cast, so the baseline tests for failure
    // as it would with fopen.
    return reinterpret_cast<seam_stream *>(sys::fopen(path, mode));
}
size_t seam_fread(void *buf, size_t size, size_t count, seam_stream *s)
{
    return sys::fread(buf, size, count, sys_stream(s));
}
size_t seam_fwrite(const void *buf, size_t size, size_t count, seam_stream *s)
{
    return sys::fwrite(buf, size, count, sys_stream(s));
}
int seam_fsync(seam_stream *s) { return sys::fsync(sys_stream(s)); }
int seam_fclose(seam_stream *s) { return sys::fclose(sys_stream(s)); }

// Memory from seam_alloc goes back through seam_release, since it comes from sys::alloc.
void *seam_alloc(size_t size) { return sys::alloc(size); }
void seam_release(void *p) { sys::release(p); }
// The va_list is handed on as it is: the caller runs va_start before this call and va_end after
// it.
void seam_vprint(const char *format, va_list args) { sys::vprint(format, args); }
}
