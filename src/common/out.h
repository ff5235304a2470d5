// Progress and failure lines, all on standard output. Outside text (a URL, a
// partition name, a path) only ever travels as an argument of these formats.
#pragma once

namespace otanote {

// printf-style output; the format is always a literal of this program.
void print_fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A fixed message as a whole line, with the newline added.
void print_line(const char *message);

// A fixed message with no line end: the next output runs on after it, as
// scripts that match the tool's output have always seen it.
void print_no_eol(const char *message);

} // namespace otanote
