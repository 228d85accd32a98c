// strings.cpp - bounded strings.
//
// A vstring holds at most VSTRING_MAX characters so that its user can put a
// NUL at index `length` without writing past the body.  Every operation here
// cuts what does not fit, never writes past a body and never reads more of a
// source than it copies.  A length outside 0..VSTRING_MAX in a target (a
// record never set up) is treated as the nearest bound rather than trusted.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "blanks.h"
#include "mtahost.h"

namespace {

int32_t clamped_length(int32_t length, int32_t max) { return std::clamp<int32_t>(length, 0, max); }

// Append `count` bytes at `bytes` to `target`, cut to the room left.
// memmove, because a source may be the target itself.
void append_bytes(vstring *target, const char *bytes, size_t count)
{
    int32_t used = clamped_length(target->length, VSTRING_MAX);
    size_t room = static_cast<size_t>(VSTRING_MAX - used);
    size_t taken = std::min(count, room);
    if (taken > 0)
        std::memmove(target->body + used, bytes, taken);
    target->length = used + static_cast<int32_t>(taken);
}

} // namespace

extern "C" {

MTAHOST_API void initstrings(vstring *target, const char *text)
{
    if (target == nullptr)
        return;
    target->length = 0;
    if (text != nullptr)
        append_bytes(target, text, strnlen(text, VSTRING_MAX));
}

MTAHOST_API void copyvstring(vstring *target, const vstring *source)
{
    if (target == nullptr || target == source)
        return;
    int32_t count = source != nullptr ? clamped_length(source->length, VSTRING_MAX) : 0;
    if (count > 0)
        std::memmove(target->body, source->body, static_cast<size_t>(count));
    target->length = count;
}

MTAHOST_API void catvstring(vstring *target, const vstring *source)
{
    if (target == nullptr || source == nullptr)
        return;
    // The source may be a bigvstring: its body starts at the same offset and
    // may hold up to BIGVSTRING_MAX characters.  At most the target's room is
    // read, and that room is never more than VSTRING_MAX, so a plain vstring
    // source is never read past its body either.
    const char *body = reinterpret_cast<const char *>(source) + offsetof(vstring, body);
    append_bytes(target, body, static_cast<size_t>(clamped_length(source->length, BIGVSTRING_MAX)));
}

MTAHOST_API void catvstrings(vstring *target, const char *text)
{
    if (target == nullptr || text == nullptr)
        return;
    append_bytes(target, text, strnlen(text, VSTRING_MAX));
}

MTAHOST_API void catchar(vstring *target, char character)
{
    if (target == nullptr)
        return;
    append_bytes(target, &character, 1);
}

MTAHOST_API void trim_blanks(vstring *target)
{
    if (target == nullptr)
        return;
    const std::string_view text =
        mtahost::trimmed({target->body, static_cast<size_t>(clamped_length(target->length, VSTRING_MAX))});
    if (!text.empty() && text.data() != target->body)
        std::memmove(target->body, text.data(), text.size());
    target->length = static_cast<int32_t>(text.size());
}

} // extern "C"
