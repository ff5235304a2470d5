// The real system behind sys.h: each call is the C library's own.
#include "sys/sys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <ctime>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace otanote::sys {

// Close-on-exec, always: a program that starts another while a record call
// runs in one of its threads must not hand it the device, or the open
// description behind the record's flock lock, which would then stay locked
// for as long as that program runs.
int open(const char *path, int flags) { return ::open(path, flags | O_CLOEXEC); }
int close(int fd) { return ::close(fd); }
ssize_t read(int fd, void *buf, size_t count) { return ::read(fd, buf, count); }
ssize_t write(int fd, const void *buf, size_t count) { return ::write(fd, buf, count); }
off_t lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
int access(const char *path, int mode) { return ::access(path, mode); }
// Chosen when the project is configured, never at run time.
const char *emmc_marker() { return OTANOTE_EMMC_MARKER; }
int fdsync(int fd) { return ::fsync(fd); }
int flock(int fd, int operation) { return ::flock(fd, operation); }

int signal_mask(int how, const sigset_t *set, sigset_t *old) { return ::pthread_sigmask(how, set, old); }

// In the C library itself since glibc 2.34: no libpthread to link.
static pthread_mutex_t threads = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// fork copies the mutex as it stands, but only the calling thread: a child
// forked while another thread held it would wait for ever on its first
// record call, and would keep that thread's flock descriptor. So a fork
// waits, as a record call does, until no other thread holds the mutex (the
// record's descriptors are open only while it is held); the child then
// starts with a mutex of its own that nobody holds, while the parent lets go.
static void fork_prepare() { ::pthread_mutex_lock(&threads); }
static void fork_parent() { ::pthread_mutex_unlock(&threads); }
static void fork_child()
{
    // Its owner is the parent's thread: the child cannot unlock it.
    pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    threads = fresh;
}
static pthread_once_t fork_handlers = PTHREAD_ONCE_INIT;
static void register_fork_handlers() { ::pthread_atfork(fork_prepare, fork_parent, fork_child); }

void lock_threads()
{
    // Registered before the first lock: until then no thread has held it.
    ::pthread_once(&fork_handlers, register_fork_handlers);
    ::pthread_mutex_lock(&threads);
}
void unlock_threads() { ::pthread_mutex_unlock(&threads); }

long long clock_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
void sleep_ms(unsigned ms)
{
    const timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    ::nanosleep(&wait, nullptr);
}

static FILE *file_of(stream *s) { return reinterpret_cast<FILE *>(s); }

// Close-on-exec like every descriptor above: the mode gets glibc's 'e'.
stream *fopen(const char *path, const char *mode)
{
    char cloexec[8] = {};
    if (std::snprintf(cloexec, sizeof cloexec, "%se", mode) >= static_cast<int>(sizeof cloexec)) {
        errno = EINVAL;
        return nullptr;
    }
    return reinterpret_cast<stream *>(std::fopen(path, cloexec));
}
size_t fread(void *buf, size_t size, size_t count, stream *s) { return std::fread(buf, size, count, file_of(s)); }
size_t fwrite(const void *buf, size_t size, size_t count, stream *s)
{
    return std::fwrite(buf, size, count, file_of(s));
}
int fsync(stream *s)
{
    if (std::fflush(file_of(s)) != 0)
        return -1;
    return ::fsync(fileno(file_of(s)));
}
int fclose(stream *s) { return std::fclose(file_of(s)); }

void *alloc(size_t size) { return std::malloc(size); }
void release(void *p) { std::free(p); }

void vprint(const char *format, va_list args) { std::vprintf(format, args); }

} // namespace otanote::sys
