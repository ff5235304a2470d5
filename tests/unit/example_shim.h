/* Forced into examples/ab_update.c when the unit tests build it against the
 * simulated device: its own lines then join the library's in the simulated
 * standard output, in the order they were printed. */
#include <stdio.h>

#ifdef __cplusplus
extern "C"
#endif
    int
    ab_update_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* With _FORTIFY_SOURCE, glibc's headers make printf a macro for clang. */
#undef printf
#define printf ab_update_printf
