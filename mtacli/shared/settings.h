// settings.h - the plug-in's settings and the rules it applies to them,
// said once for the plug-in and for the command-line host's --check.
//
// This folder holds only what a tool may see of the plug-in: the table of
// keys in the order bmiInitSystem reads them, with their defaults, the
// range each integer works as meant in, and what the plug-in does with a
// value outside it; how HOST is told apart as a name or an address; how
// FIELD becomes the prefix of every verdict line, and how a verdict line
// says spam.  A key, a bound or a rule cannot be known to one and not the
// other.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "mtahost.h"

namespace mtacli {

// A flag is an integer the plug-in takes as 0 or 1: any nonzero value is 1.
enum class SettingKind { integer, flag, text };

constexpr bool is_number(SettingKind kind) { return kind != SettingKind::text; }

// What the plug-in makes of an integer outside its sensible range.  The
// plug-in takes every value as it is read (it tests no range); these say
// what that means, for a tool that warns about it.
enum class OutOfRange {
    accepted,       // nothing comes of it but what `outside` says
    cut_to_16_bits, // only the low 16 bits are used (a port)
    buffer_room,    // the buffer keeps that many bytes less the reserve
    raised_to_low,  // a value below `low` is taken as `low`
};

struct SettingSpec {
    std::string_view key;
    SettingKind kind;
    bool required;                 // start-up fails without it (HOST)
    bool secret;                   // never shown (SOCKS_PASSWORD)
    std::int32_t int_default;      // for integers
    std::string_view text_default; // for texts
    std::string_view meaning;
    // Integers: the range the setting works as meant in, and what to say
    // of a value outside it ("KEY=value <outside>").
    std::int32_t low = std::numeric_limits<std::int32_t>::min();
    std::int32_t high = std::numeric_limits<std::int32_t>::max();
    std::string_view outside = {};
    OutOfRange effect = OutOfRange::accepted;

    bool in_range(std::int32_t value) const { return value >= low && value <= high; }
};

inline constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();
// The default of a setting whose default is another setting's value
// (CONNECT_TIMEOUT takes TIMEOUT's).
inline constexpr std::int32_t kDefaultFromTimeout = std::numeric_limits<std::int32_t>::min();
// A message buffer smaller than this cuts many an ordinary message.
inline constexpr std::int32_t kTypicalMessageBytes = 64 * 1024;
// The bytes of each buffer held back to end a cut message with CR LF.
inline constexpr std::int32_t kReservedBytes = 2;

// Read in this order: DEBUG first, as its level decides the lines of all
// the others; HOST fourth, and a HOST that fails stops the rest.  The keys
// after USE_CHECK are read last, so that a file that sets none of them
// logs the lines of the first fourteen alone, in their order.
inline constexpr auto kSettings = std::to_array<SettingSpec>({
    {"DEBUG", SettingKind::integer, false, false, 0, "",
     "debug level: 0 quiet, 1 progress, 2 and more adds byte counts and hex dumps"},
    {"USERNAME", SettingKind::text, false, false, 0, "",
     "user name announced to spamd in a User line; empty sends none"},
    {"MESSAGE_BUFFER_SIZE", SettingKind::integer, false, false, 100000, "",
     "bytes kept of each message (header and body); the rest is not checked", kTypicalMessageBytes, kMaxInt,
     "is smaller than a typical message (64 KiB)", OutOfRange::buffer_room},
    {"HOST", SettingKind::text, true, false, 0, "", "spamd host: a name, a dotted IPv4 address or [address]"},
    {"PORT", SettingKind::integer, false, false, 783, "", "spamd TCP port", 1, 65535, "is outside 1..65535",
     OutOfRange::cut_to_16_bits},
    {"TIMEOUT", SettingKind::integer, false, false, 3600, "",
     "seconds the request and the whole answer may take, from the end of the connect; 0 or less waits for ever", 1,
     kMaxInt, "lets the plug-in wait for ever on a daemon that does not answer"},
    {"SOCKS_HOST", SettingKind::text, false, false, 0, "",
     "SOCKS5 server to reach spamd through; empty connects directly"},
    {"SOCKS_PORT", SettingKind::integer, false, false, 1080, "", "SOCKS5 server port", 1, 65535, "is outside 1..65535"},
    {"SOCKS_USERNAME", SettingKind::text, false, false, 0, "", "SOCKS5 user name; empty offers no authentication"},
    {"SOCKS_PASSWORD", SettingKind::text, false, true, 0, "", "SOCKS5 password, sent only with a user name"},
    {"MODE", SettingKind::integer, false, false, 0, "", "how a verdict becomes a destination (0 to 3)", 0, 3,
     "is not one of the modes 0..3; it acts as mode 0"},
    {"FIELD", SettingKind::text, false, false, 0, "Spam-Test", "header field that starts every verdict line"},
    {"VERDICT", SettingKind::text, false, false, 0, "", "destination text used by modes 0 and 3"},
    {"USE_CHECK", SettingKind::flag, false, false, 1, "", "nonzero sends CHECK (no rule names), 0 sends SYMBOLS"},
    {"HOST_RETRY", SettingKind::integer, false, false, 30, "",
     "seconds a pool host whose connect failed is skipped; 0 never skips", 0, kMaxInt,
     "is negative; it acts as 0 (never skip)", OutOfRange::raised_to_low},
    {"CONNECT_TIMEOUT", SettingKind::integer, false, false, kDefaultFromTimeout, "",
     "seconds the whole connect may take, every pool host tried included; default TIMEOUT", 1, kMaxInt,
     "lets a connect to a host that does not answer wait for ever"},
    {"ENVELOPE", SettingKind::flag, false, false, 0, "",
     "1 sends the client address, envelope sender and recipients in front of the message; 0 the message alone", 0, 1,
     "is not 0 or 1; any nonzero value acts as 1"},
    {"HALF_CLOSE", SettingKind::flag, false, false, 0, "",
     "1 shuts the sending direction after the request, for a daemon that reads until then; 0 waits for the "
     "daemon to close first, so no TIME_WAIT stays on this side",
     0, 1, "is not 0 or 1; any nonzero value acts as 1"},
    {"TLS", SettingKind::flag, false, false, 0, "",
     "1 speaks TLS to every daemon and verifies its certificate; 0 plain TCP", 0, 1,
     "is not 0 or 1; any nonzero value acts as 1"},
    {"TLS_CA_FILE", SettingKind::text, false, false, 0, "",
     "PEM file of the CAs a daemon's certificate must chain to; empty takes the system's trust store"},
    {"TLS_SERVER_NAME", SettingKind::text, false, false, 0, "",
     "name or address every daemon's certificate must carry; empty takes each HOST entry's own"},
    {"TLS_CERT_FILE", SettingKind::text, false, false, 0, "",
     "PEM client certificate (with its chain) shown to the daemon; empty shows none"},
    {"TLS_KEY_FILE", SettingKind::text, false, false, 0, "",
     "PEM private key of TLS_CERT_FILE; empty takes it from TLS_CERT_FILE"},
    {"USER_BY_RECIPIENT", SettingKind::text, false, false, 0, "",
     "which spamd user judges each recipient: address, local_part, domain or map (USER_MAP_FILE); empty: USERNAME "
     "for every recipient"},
    {"USER_MAP_FILE", SettingKind::text, false, false, 0, "",
     "file that maps recipients to spamd users (an address, @domain or * and a user a line), read with "
     "USER_BY_RECIPIENT=map"},
    {"MAX_USER_GROUPS", SettingKind::integer, false, false, 8, "",
     "most requests one message makes, one per spamd user; recipients past it go with USERNAME", 1, 32,
     "is outside 1..32"},
    {"HOST_REFRESH", SettingKind::flag, false, false, 0, "",
     "1 looks HOST's names up again in the DNS as their records expire and after a failed connect; 0 resolves "
     "them once at start (SRV entries are always looked up again)",
     0, 1, "is not 0 or 1; any nonzero value acts as 1"},
    {"DNS_SERVER", SettingKind::text, false, false, 0, "",
     "DNS servers (ADDRESS[:PORT], comma-separated) asked for SRV entries and with HOST_REFRESH=1; empty: "
     "those of resolv.conf"},
    {"MAX_IN_FLIGHT", SettingKind::integer, false, false, 0, "",
     "most requests open at once to one daemon; a message goes to the least loaded, and a daemon marked down is "
     "probed by PING; 0: no bound, each message to the next in turn",
     0, kMaxInt, "is negative; it acts as 0 (no bound)", OutOfRange::raised_to_low},
    {"IN_FLIGHT_WAIT", SettingKind::integer, false, false, 1000, "",
     "milliseconds a message waits for a daemon below MAX_IN_FLIGHT, within CONNECT_TIMEOUT, before it fails", 0,
     kMaxInt, "is negative; it acts as 0 (no wait)", OutOfRange::raised_to_low},
});

// The row of `key`; a key the table does not have fails the build.
consteval const SettingSpec &setting(std::string_view key)
{
    std::size_t row = 0;
    while (row < kSettings.size() && kSettings[row].key != key)
        row++;
    return kSettings[row]; // past the end for an unknown key: no constant, so no build
}

// A key of the table: a literal is looked up as the program is built, so
// a key the table does not have fails the build; a row serves as itself.
struct SettingKey {
    const SettingSpec *row;
    consteval SettingKey(const char *key) : row(&setting(key)) {}
    constexpr SettingKey(const SettingSpec &spec) : row(&spec) {}
};

// The integer the plug-in works with for `value` as read: a flag as 0 or
// 1, a value below a row's raised floor as the floor.  Every other value
// is taken as it is (the rules of PORT and MESSAGE_BUFFER_SIZE follow).
constexpr std::int32_t value_in_effect(const SettingSpec &row, std::int32_t value)
{
    if (row.kind == SettingKind::flag)
        return value != 0 ? 1 : 0;
    if (row.effect == OutOfRange::raised_to_low)
        return std::max(value, row.low);
    return value;
}

// The port the plug-in uses for a PORT value: its low 16 bits, no range
// test (host byte order).
inline std::uint16_t port_in_use(std::int32_t value) { return static_cast<std::uint16_t>(value); }

// The bytes of each message a MESSAGE_BUFFER_SIZE keeps: the plug-in raises
// a size below the reserve to the reserve, and holds the reserve back.
inline std::int32_t message_bytes_kept(std::int32_t buffer_size)
{
    return std::max(buffer_size, kReservedBytes) - kReservedBytes;
}

// How HOST is read: by its first character alone.  A digit, a full stop or
// a square bracket starts an address literal ("192.0.2.7", "[192.0.2.7]");
// anything else a name.  A literal that does not read as an address
// ("3mail.example") is then taken for a name after all.
enum class HostForm { name, address_literal };

inline HostForm host_form(std::string_view host)
{
    constexpr std::string_view kAddressStart = "0123456789.[]";
    if (!host.empty() && kAddressStart.find(host.front()) != std::string_view::npos)
        return HostForm::address_literal;
    return HostForm::name;
}

// An address literal as the address reader takes it: each square bracket
// becomes a blank, which the reader skips ("[192.0.2.7]" is " 192.0.2.7 ").
inline void blank_brackets(char *begin, char *end)
{
    std::replace(begin, end, '[', ' ');
    std::replace(begin, end, ']', ' ');
}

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
