// debug_log.h - the debug log's entry points inside the host layer.
#pragma once

#include <cstdarg>

// debug_write_line with its arguments already gathered.
void debug_write_line_v(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
