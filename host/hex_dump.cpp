// hex_dump.cpp - bytes on the debug log.
//
// A caption line, then one line per 16 bytes:
//   "< 0000  53 50 41 4d 44 2f 31 2e 31 20 30 20 45 58 5f 4f  SPAMD/1.1 0 EX_O"
// the direction, the offset in hex (at least four digits), the bytes in hex
// (a short last row padded so the text column lines up) and the bytes as
// text, with '.' for anything but printable ASCII.  Each row is its own log
// line, so a row is never interleaved, though rows of two dumps written at
// once on two threads may alternate.
#include <cstdio>

#include "debug_log.h"
#include "mtahost.h"

namespace {

constexpr int kRowBytes = 16;

void write_row(const unsigned char *bytes, int count, int offset, const char *direction)
{
    static const char hex[] = "0123456789abcdef";
    char cells[kRowBytes * 3 + 1];
    char text[kRowBytes + 1];
    for (int i = 0; i < kRowBytes; i++) {
        bool present = i < count;
        cells[i * 3] = present ? hex[bytes[i] >> 4] : ' ';
        cells[i * 3 + 1] = present ? hex[bytes[i] & 0x0f] : ' ';
        cells[i * 3 + 2] = ' ';
        if (present)
            text[i] = bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.';
    }
    cells[kRowBytes * 3] = '\0';
    text[count] = '\0';
    debug_write_line("%s %04x  %s %s\n", direction, static_cast<unsigned>(offset), cells, text);
}

} // namespace

extern "C" MTAHOST_API void zel_write_message_hex_dump(const void *data, int32_t length, const char *direction,
                                                       const char *format, ...)
{
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        debug_write_line_v(format, args);
        va_end(args);
    }
    if (data == nullptr || length <= 0)
        return;
    if (direction == nullptr)
        direction = "";
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (int32_t offset = 0; offset < length; offset += kRowBytes) {
        int count = length - offset < kRowBytes ? static_cast<int>(length - offset) : kRowBytes;
        write_row(bytes + offset, count, offset, direction);
    }
}
