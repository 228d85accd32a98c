// terminal_text.cpp - escaping control bytes for the terminal.
#include "terminal_text.h"

namespace hostkit {
namespace {

bool is_control(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

} // namespace

std::string terminal_safe(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Each run of printable bytes is copied whole: a log line seldom holds
    // a control byte, and it is written for every message.
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size(); at++) {
        if (!is_control(text[at]))
            continue;
        out.append(text.substr(from, at - from));
        from = at + 1;
        const auto byte = static_cast<unsigned char>(text[at]);
        out += '\\';
        switch (byte) {
        case '\r':
            out += 'r';
            break;
        case '\n':
            out += 'n';
            break;
        case '\t':
            out += 't';
            break;
        default:
            out += 'x';
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        }
    }
    out.append(text.substr(from));
    return out;
}

} // namespace hostkit
