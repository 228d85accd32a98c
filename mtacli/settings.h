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

// Turns the FIELD text into the prefix of every verdict line, in place:
// trimmed, then empty, or ending in a colon and one blank.  A text too long
// for both is shortened, so the prefix always ends that way.  The plug-in
// builds its verdicts with it and the command-line host reads them with it.
inline void make_field_prefix(vstring &field)
{
    trim_blanks(&field);
    if (field.length > 0) {
        field.length = std::min(field.length, VSTRING_MAX - 2);
        if (field.body[field.length - 1] != ':')
            catchar(&field, ':');
        catchar(&field, ' ');
    }
}

} // namespace mtacli
