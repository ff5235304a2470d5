/*
 * Formats each output call with a literal format and passes it to sys::vprint, so all program
 * output goes through the system seam.
 */
#include "sys/out.h"

#include "sys/sys.h"

#include <cstdarg>

namespace otanote {

void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    sys::vprint(format, args);
    va_end(args);
}

// The text travels as an argument of "%s", so a percent sign in it prints as itself.
void line(const char *text) { say("%s\n", text); }

void text(const char *text) { say("%s", text); }

} // namespace otanote
