// settings.h - the plug-in's option keys, in the order bmiInitSystem reads
// them, with their defaults and meanings.  The plug-in and the command-line
// host's --check both read this one table, so a key cannot be known to
// one and not the other.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "mtahost.h"

namespace mtacli {

enum class SettingKind { integer, text };

struct SettingSpec {
    std::string_view key;
    SettingKind kind;
    bool required;              // start-up fails without it (HOST)
    bool secret;                // never shown (SOCKS_PASSWORD)
    std::int32_t int_default;   // for integers
    std::string_view text_default; // for texts
    std::string_view meaning;
};

inline constexpr std::array<SettingSpec, 14> kSettings{{
    {"DEBUG", SettingKind::integer, false, false, 0, "", "debug level: 0 quiet, 1 progress, 2 and more adds byte counts and hex dumps"},
    {"USERNAME", SettingKind::text, false, false, 0, "", "user name announced to spamd in a User line; empty sends none"},
    {"MESSAGE_BUFFER_SIZE", SettingKind::integer, false, false, 100000, "", "bytes kept of each message (header and body); the rest is not checked"},
    {"HOST", SettingKind::text, true, false, 0, "", "spamd host: a name, a dotted IPv4 address or [address]"},
    {"PORT", SettingKind::integer, false, false, 783, "", "spamd TCP port"},
    {"TIMEOUT", SettingKind::integer, false, false, 3600, "", "seconds each connect, send and receive may wait; 0 or less waits for ever"},
    {"SOCKS_HOST", SettingKind::text, false, false, 0, "", "SOCKS5 server to reach spamd through; empty connects directly"},
    {"SOCKS_PORT", SettingKind::integer, false, false, 1080, "", "SOCKS5 server port"},
    {"SOCKS_USERNAME", SettingKind::text, false, false, 0, "", "SOCKS5 user name; empty offers no authentication"},
    {"SOCKS_PASSWORD", SettingKind::text, false, true, 0, "", "SOCKS5 password, sent only with a user name"},
    {"MODE", SettingKind::integer, false, false, 0, "", "how a verdict becomes a destination (0 to 3)"},
    {"FIELD", SettingKind::text, false, false, 0, "Spam-Test", "header field that starts every verdict line"},
    {"VERDICT", SettingKind::text, false, false, 0, "", "destination text used by modes 0 and 3"},
    {"USE_CHECK", SettingKind::integer, false, false, 1, "", "nonzero sends CHECK (no rule names), 0 sends SYMBOLS"},
}};

// The third argument of read_options: match keys without regard to case.
inline constexpr std::int32_t kOptionsIgnoreCase = 36;

// Room that every verdict line keeps after its prefix for the daemon's
// result text.  spamd's longest, "False ; -99999.9 / -99999.9", has 27
// characters; twice that and more is kept, so that a long FIELD can never
// crowd the result, and with it the spam decision, out of the line.
inline constexpr std::int32_t kResultRoom = 64;
// The longest FIELD text kept, before its colon and blank.
inline constexpr std::int32_t kLongestField = VSTRING_MAX - kResultRoom - 2;

// Turns the FIELD text into the prefix of every verdict line, in place:
// trimmed, then empty, or ending in a colon and one blank.  A text longer
// than kLongestField is cut to it first; the answer is true when it was,
// so that the caller can say so.  The plug-in builds its verdicts with it
// and the command-line host reads them with it.
inline bool make_field_prefix(vstring &field)
{
    trim_blanks(&field);
    const bool cut = field.length > kLongestField;
    if (field.length > 0) {
        field.length = std::min(field.length, kLongestField);
        if (field.body[field.length - 1] != ':')
            catchar(&field, ':');
        catchar(&field, ' ');
    }
    return cut;
}

// The one rule for what a verdict line says: spam when the daemon's result,
// right after the field prefix, starts with a capital T (spamd's "True").
// A line that does not start with the prefix, or ends with it, is not spam.
inline bool verdict_is_spam(std::string_view verdict_line, std::string_view field_prefix)
{
    return verdict_line.size() > field_prefix.size() && verdict_line.starts_with(field_prefix) &&
           verdict_line[field_prefix.size()] == 'T';
}

} // namespace mtacli
