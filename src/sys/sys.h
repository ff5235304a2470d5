// The one door through which otanote touches the system: files, device
// nodes, ioctls, locks, the threads' mutex, the signal mask, the clock, the
// heap and standard output. The tool links src/sys/posix.cpp, which passes each
// call straight to the C library; the unit tests link a
// simulated device in its place instead. Nothing chooses between the two at
// run time, so the tool itself has no way to reach the simulation.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

namespace otanote::sys {

// File descriptors, with the meaning and errno of the POSIX calls.
int open(const char *path, int flags);
int close(int fd);
ssize_t read(int fd, void *buf, size_t count);
ssize_t write(int fd, const void *buf, size_t count);
off_t lseek(int fd, off_t offset, int whence);
int ioctl(int fd, unsigned long request, void *arg);
int fstat(int fd, struct stat *st);
int access(const char *path, int mode);
// The path whose existence marks the device as eMMC: "/proc/inand", which
// vendor eMMC kernels provide, unless the build named another
// (OTANOTE_EMMC_MARKER) for kernels without it.
const char *emmc_marker();
// fsync(2): waits until what was written through fd is stored on the device.
int fdsync(int fd);
// flock(2): an advisory lock on the open description behind fd.
int flock(int fd, int operation);

// pthread_sigmask(3): the calling thread's mask of blocked signals.
int signal_mask(int how, const sigset_t *set, sigset_t *old);

// The process-wide recursive mutex under which a thread holds the record's
// lock: another thread's lock_threads waits until as many unlock_threads.
void lock_threads();
void unlock_threads();

// Milliseconds of a clock that only moves forward (CLOCK_MONOTONIC).
long long clock_ms();
// Sleeps about ms milliseconds; a signal may end it early.
void sleep_ms(unsigned ms);

// Buffered binary streams, with the meaning and errno of stdio.
struct stream;
stream *fopen(const char *path, const char *mode);
size_t fread(void *buf, size_t size, size_t count, stream *s);
size_t fwrite(const void *buf, size_t size, size_t count, stream *s);
// Pushes buffered data to the device and waits until it is stored there
// (fflush, then fsync). 0 or -1 with errno.
int fsync(stream *s);
int fclose(stream *s);

// Heap.
void *alloc(size_t size);
void release(void *p);

// Standard output.
void vprint(const char *format, va_list args);

} // namespace otanote::sys
