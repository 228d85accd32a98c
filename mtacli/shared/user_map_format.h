// user_map_format.h - the map file of USER_BY_RECIPIENT=map, read one way
// by the plug-in (which stops at the first mistake) and by bmicheck
// --check (which shows every one).
//
// The format: one entry a line, KEY and USER separated by blanks or tabs.
//
//     # comment to the end of the line
//     alice@example.com   alice     a whole address
//     @example.org        shared    every address of that domain
//     *                   fallback  every recipient no other entry names
//
// Keys match without regard to case (ASCII letters; the recipient is
// compared lower-cased).  A recipient is looked up as its whole address,
// then as "@" and the part after its last "@", then as "*"; one that none
// names gets an empty user, and the caller takes USERNAME for it.  '#'
// starts a comment anywhere on a line; blank lines are fine; a UTF-8
// byte-order mark at the start is skipped; LF, CR LF or a lone CR ends a
// line.
//
// A mistake names its line (counted from 1): a line with one field or
// more than two; a key of another form (no "@", nothing after the last
// "@", an "@domain" whose domain holds another "@", a byte at or below the
// blank or DEL, longer than a recipient can be); a user that may not stand
// on a User line (safe_user.h); the same key twice.  Limits: a file of at
// most kMostUserMapBytes bytes (its reader checks that) and
// kMostUserMapEntries entries; the entry past the last is a mistake, and
// reading stops there.
//
// Nothing here allocates or throws: entries and mistakes go to the
// caller's callbacks, the entries are sorted in the caller's storage, and
// every text comes from a view of the file's bytes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>

#include "mtahost.h"
#include "safe_user.h"

namespace mtacli {

inline constexpr std::size_t kMostUserMapBytes = 16u * 1024 * 1024;
inline constexpr int kMostUserMapEntries = 200000;

struct UserMapEntry {
    std::string_view key;  // as written; compared folded
    std::string_view user; // as written
    int line;
};

enum class UserMapMistake {
    no_user,
    too_many_fields,
    bad_key,
    bad_user,
    repeated_key, // `first_line` says where the key stood first
    too_many_entries,
};

struct UserMapProblem {
    int line;
    UserMapMistake what;
    int first_line = 0;
};

// ---- comparing keys --------------------------------------------------------

constexpr char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// <0, 0, >0 as `a` sorts before, with or after `b`, letters folded.
constexpr int compare_folded(std::string_view a, std::string_view b)
{
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; i++) {
        const auto x = static_cast<unsigned char>(folded(a[i]));
        const auto y = static_cast<unsigned char>(folded(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// ---- one line --------------------------------------------------------------

// "*", "@domain" or "local@domain"; no key longer than a recipient.
constexpr bool is_user_map_key(std::string_view key)
{
    if (key == "*")
        return true;
    if (key.empty() || key.size() > VSTRING_MAX)
        return false;
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F)
            return false;
    }
    const std::size_t at = key.rfind('@');
    if (at == std::string_view::npos || at + 1 == key.size())
        return false;
    // "@domain": the first "@" is its only one, or it would never match
    // the part after a recipient's last "@".
    return key.front() != '@' || at == 0;
}

constexpr bool is_field_separator(char c) { return c == ' ' || c == '\t'; }

// The next field of `rest`, which loses it and the blanks before it.
constexpr std::string_view next_field(std::string_view &rest)
{
    std::size_t start = 0;
    while (start < rest.size() && is_field_separator(rest[start]))
        start++;
    std::size_t end = start;
    while (end < rest.size() && !is_field_separator(rest[end]))
        end++;
    const std::string_view field = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return field;
}

// ---- the whole file --------------------------------------------------------

// Reads `bytes`: `entry(const UserMapEntry &)` for each good line in file
// order, `mistake(const UserMapProblem &)` for each bad one; either
// returns false to stop.  A repeated key is not found here but by
// sort_user_map, once the entries are stored.  Returns the entries given
// to `entry`.
template <typename OnEntry, typename OnMistake>
int read_user_map(std::string_view bytes, OnEntry &&entry, OnMistake &&mistake)
{
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (bytes.starts_with(kByteOrderMark))
        bytes.remove_prefix(kByteOrderMark.size());
    int entries = 0;
    for (int line = 1; !bytes.empty(); line++) {
        const std::size_t end = std::min(bytes.find_first_of("\r\n"), bytes.size());
        std::string_view text = bytes.substr(0, end);
        std::size_t next = end;
        if (next < bytes.size())
            next += bytes.substr(next).starts_with("\r\n") ? 2 : 1;
        bytes.remove_prefix(next);

        text = text.substr(0, text.find('#'));
        const std::string_view key = next_field(text);
        if (key.empty())
            continue;
        const std::string_view user = next_field(text);
        UserMapMistake what{};
        if (user.empty())
            what = UserMapMistake::no_user;
        else if (!next_field(text).empty())
            what = UserMapMistake::too_many_fields;
        else if (!is_user_map_key(key))
            what = UserMapMistake::bad_key;
        else if (!is_safe_user(user))
            what = UserMapMistake::bad_user;
        else if (entries == kMostUserMapEntries) {
            mistake(UserMapProblem{line, UserMapMistake::too_many_entries});
            break;
        } else {
            entries++;
            if (!entry(UserMapEntry{key, user, line}))
                break;
            continue;
        }
        if (!mistake(UserMapProblem{line, what}))
            break;
    }
    return entries;
}

// Sorts the entries by key for user_in_map, and calls
// `repeated(const UserMapProblem &)` for each line whose key an earlier
// line has, in the order of the keys; it returns false to stop.  True when
// no key is repeated.  std::sort: no allocation.
template <typename OnRepeated> bool sort_user_map(std::span<UserMapEntry> entries, OnRepeated &&repeated)
{
    std::sort(entries.begin(), entries.end(), [](const UserMapEntry &a, const UserMapEntry &b) {
        const int order = compare_folded(a.key, b.key);
        return order != 0 ? order < 0 : a.line < b.line;
    });
    bool none = true;
    for (std::size_t i = 1, first = 0; i < entries.size(); i++) {
        if (compare_folded(entries[first].key, entries[i].key) != 0) {
            first = i;
            continue;
        }
        none = false;
        if (!repeated(UserMapProblem{entries[i].line, UserMapMistake::repeated_key, entries[first].line}))
            break;
    }
    return none;
}

// ---- looking a recipient up --------------------------------------------

// The entry of `key` in entries sorted by sort_user_map, or null.
inline const UserMapEntry *find_user_map_key(std::span<const UserMapEntry> sorted, std::string_view key)
{
    const auto found =
        std::lower_bound(sorted.begin(), sorted.end(), key,
                         [](const UserMapEntry &e, std::string_view k) { return compare_folded(e.key, k) < 0; });
    return found != sorted.end() && compare_folded(found->key, key) == 0 ? &*found : nullptr;
}

// The user the map names for `address`: its whole address, else "@" and
// its domain, else "*"; empty when none applies.
inline std::string_view user_in_map(std::span<const UserMapEntry> sorted, std::string_view address)
{
    if (const UserMapEntry *whole = find_user_map_key(sorted, address))
        return whole->user;
    if (const std::size_t at = address.rfind('@'); at != std::string_view::npos && at + 1 < address.size())
        if (const UserMapEntry *domain = find_user_map_key(sorted, address.substr(at)))
            return domain->user;
    if (const UserMapEntry *fallback = find_user_map_key(sorted, "*"))
        return fallback->user;
    return {};
}

// ---- saying what is wrong --------------------------------------------------

inline std::string_view user_map_mistake_text(UserMapMistake what)
{
    switch (what) {
    case UserMapMistake::no_user:
        return "a key without a user";
    case UserMapMistake::too_many_fields:
        return "more than a key and a user";
    case UserMapMistake::bad_key:
        return "the key is neither an address, an @domain nor *";
    case UserMapMistake::bad_user:
        return "the user may not stand on a User line (longer than 257 bytes, a control byte or DEL)";
    case UserMapMistake::repeated_key:
        return "the key is already on line";
    case UserMapMistake::too_many_entries:
        return "more than 200000 entries";
    }
    return "a mistake";
}
static_assert(kMostUserMapEntries == 200000 && VSTRING_MAX == 257, "the texts above name these bounds");

// "the key is already on line 2", "a key without a user": the problem
// without its own line, NUL-terminated in `out` (cut to fit).
inline void describe_user_map_problem(const UserMapProblem &problem, char *out, std::size_t size)
{
    const std::string_view text = user_map_mistake_text(problem.what);
    if (problem.what == UserMapMistake::repeated_key)
        std::snprintf(out, size, "%.*s %d", static_cast<int>(text.size()), text.data(), problem.first_line);
    else
        std::snprintf(out, size, "%.*s", static_cast<int>(text.size()), text.data());
}

} // namespace mtacli
