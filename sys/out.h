// Progress and failure lines, all on standard output. Outside text (a URL, a
// partition name, a path) only ever travels as an argument of these formats.
#pragma once

namespace otanote {

// printf-style line; the format is always a literal of this program.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A fixed message as a whole line, with the newline added.
void line(const char *text);

// A fixed message with no line end: the next output runs on after it.
void text(const char *text);

} // namespace otanote
