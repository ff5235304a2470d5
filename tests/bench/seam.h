/* The system seam as plain C sees it: the same calls as src/sys/sys.h, for the
 * baseline program. tests/bench/seam_c.cpp forwards each one to the seam itself,
 * so the baseline and the tool reach the simulated device the same way. */
#ifndef OTANOTE_BENCH_SEAM_H
#define OTANOTE_BENCH_SEAM_H

#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int seam_open(const char *path, int flags);
int seam_close(int fd);
ssize_t seam_read(int fd, void *buf, size_t count);
ssize_t seam_write(int fd, const void *buf, size_t count);
off_t seam_lseek(int fd, off_t offset, int whence);
int seam_ioctl(int fd, unsigned long request, void *arg);
int seam_fstat(int fd, struct stat *st);
int seam_access(const char *path, int mode);
int seam_flock(int fd, int operation);
int seam_signal_mask(int how, const sigset_t *set, sigset_t *old);

struct seam_stream;
struct seam_stream *seam_fopen(const char *path, const char *mode);
size_t seam_fread(void *buf, size_t size, size_t count, struct seam_stream *s);
size_t seam_fwrite(const void *buf, size_t size, size_t count, struct seam_stream *s);
int seam_fsync(struct seam_stream *s);
int seam_fclose(struct seam_stream *s);

void *seam_alloc(size_t size);
void seam_release(void *p);
void seam_vprint(const char *format, va_list args);

/* The baseline: otanote's command line written as a minimal C program. */
int baseline_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
