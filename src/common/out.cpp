/*
 * Sends all output through sys::vprint; print_line and print_no_eol pass a fixed message as the
 * argument of a constant format.
 */
#include "common/out.h"

#include "sys/sys.h"

#include <cstdarg>

namespace otanote {

void print_fmt(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    sys::vprint(format, args);
    va_end(args);
}

void print_line(const char *message) { print_fmt("%s\n", message); }

void print_no_eol(const char *message) { print_fmt("%s", message); }

} // namespace otanote
