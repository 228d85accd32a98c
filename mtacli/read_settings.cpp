// read_settings.cpp - kSettings read by one loop.
//
// kSettings (settings.h) says which keys there are, in which order, and
// their defaults; it is shared with bmicheck, which must not see the
// plug-in's records.  kTargets says, row for row, where each value goes
// in the system record and which rule follows the read: a check, an
// adjustment, a debug line.  The compiler holds the two tables to the same
// keys, kinds and order.  Like Postfix's CONFIG_INT_TABLE, a new setting
// is a row in each table, not a new function with its own look-up.
#include "read_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "debug_gate.h"
#include "error_text.h"
#include "pool.h"
#include "pool_refresh.h"
#include "recipient_user_form.h"
#include "settings.h"
#include "tls_setup.h"
#include "user_map.h"
#include "vstring_text.h"

namespace mtacli {
namespace {

constexpr std::string_view kNoHostText = "No host specified in SpamAssassin option file";

// What a rule is told about the value just read.
struct Reading {
    bool present;     // the key is in the options file
    int32_t value;    // an integer as read (or its default), before the table's clamp
    vstring *text;    // a text setting's field in the record
    const char *file; // the options file's name, as the host passed it
};

using Rule = BmiError (*)(BmiSystem &, const Reading &);

// Where one setting goes: an integer field, a text field, or neither when
// its rule stores the value itself.  `rule` runs after the value is stored;
// an integer field is stored as the plug-in works with it (value_in_effect:
// a flag as 0 or 1, HOST_RETRY raised to 0), so no rule repeats that.
struct Target {
    std::string_view key;
    int32_t BmiSystem::*integer = nullptr;
    vstring BmiSystem::*text = nullptr;
    Rule rule = nullptr;
};

// ---- the rules -------------------------------------------------------------

BmiError log_debug_level(BmiSystem &system, const Reading &reading)
{
    if (logs_progress(system))
        debug_write_line("SpamAssassin callout debugging enabled; config %s\n", reading.file);
    return 0;
}

// A buffer smaller than the reserve could not even hold that; it is
// raised so that no message ever writes outside its storage.
BmiError raise_to_reserve(BmiSystem &system, const Reading &reading)
{
    system.message_buffer_size = std::max(reading.value, kReservedBytes);
    if (reading.value < kReservedBytes && logs_progress(system))
        debug_write_line("Message buffer size %d raised to %d\n", reading.value, kReservedBytes);
    return 0;
}

BmiError use_host(BmiSystem &system, const Reading &reading)
{
    if (!reading.present) {
        if (logs_progress(system))
            debug_write_line("No host specified\n");
        return fail_with(global_error_message, kNoHostText, BMI_E_BAD_ARGUMENT);
    }
    terminate(system.daemon);
    return build_pool(system);
}

// The port is cut to 16 bits without a range test; the log shows the value
// as configured.
BmiError use_port(BmiSystem &system, const Reading &reading)
{
    if (logs_progress(system))
        debug_write_line("Port %d selected\n", reading.value);
    system.daemon_port = htons(port_in_use(reading.value));
    return 0;
}

BmiError terminated(BmiSystem &, const Reading &reading)
{
    terminate(*reading.text);
    return 0;
}

BmiError log_mode(BmiSystem &system, const Reading &)
{
    if (logs_progress(system))
        debug_write_line("Mode %d selected\n", system.mode);
    return 0;
}

BmiError make_field(BmiSystem &system, const Reading &)
{
    vstring &field = system.field;
    // Written whatever the debug level: a FIELD cut short changes every
    // verdict line the mail server writes.
    if (make_field_prefix(field))
        debug_write_line("Field cut to %d characters to leave room for the result\n", kLongestField);
    terminate(field);
    if (logs_progress(system))
        debug_write_line("Field \"%.*s\" selected\n", field.length, field.body);
    return 0;
}

BmiError log_verdict(BmiSystem &system, const Reading &)
{
    if (logs_progress(system))
        debug_write_line("Verdict \"%.*s\" selected\n", system.verdict.length, system.verdict.body);
    terminate(system.verdict);
    return 0;
}

BmiError use_check(BmiSystem &system, const Reading &)
{
    // Written whatever the debug level: CHECK names no rules in the verdict.
    if (system.use_check == 1)
        debug_write_line("Using CHECK rather than SYMBOLS\n");
    return 0;
}

// Written at debug level 1 only when it is on, so that an options file
// without it logs no line for it.
BmiError use_envelope(BmiSystem &system, const Reading &)
{
    if (system.envelope == 1 && logs_progress(system))
        debug_write_line("Sending the envelope in front of the message\n");
    return 0;
}

// A form the plug-in does not know would judge every recipient for a user
// nobody meant, so it stops the start.
BmiError use_user_form(BmiSystem &system, const Reading &reading)
{
    terminate(*reading.text);
    system.user_form = recipient_user_form(text_of(system.user_by_recipient));
    if (system.user_form != RecipientUserForm::unknown)
        return 0;
    char text[1024]; // room for any file name and reason; the stored text is cut to a vstring
    std::snprintf(text, sizeof text, "USER_BY_RECIPIENT=%s is none of address, local_part, domain and map",
                  system.user_by_recipient.body);
    if (logs_progress(system))
        debug_write_line("%s\n", text);
    return fail_with(global_error_message, text, BMI_E_BAD_ARGUMENT);
}

// The map is read only when it is used.
BmiError use_user_map(BmiSystem &system, const Reading &reading)
{
    terminate(*reading.text);
    if (recipient_user_form(text_of(system.user_by_recipient)) != RecipientUserForm::map)
        return 0;
    return load_user_map(system);
}

// ---- the table -------------------------------------------------------------

constexpr auto kTargets = std::to_array<Target>({
    {"DEBUG", &BmiSystem::debug, nullptr, log_debug_level},
    {"USERNAME", nullptr, &BmiSystem::username}, // used by length, no terminator
    {"MESSAGE_BUFFER_SIZE", nullptr, nullptr, raise_to_reserve},
    {"HOST", nullptr, &BmiSystem::daemon, use_host},
    {"PORT", nullptr, nullptr, use_port},
    {"TIMEOUT", &BmiSystem::timeout},
    {"SOCKS_HOST", nullptr, &BmiSystem::socks_host, terminated},
    {"SOCKS_PORT", &BmiSystem::socks_port},
    {"SOCKS_USERNAME", nullptr, &BmiSystem::socks_username, terminated},
    {"SOCKS_PASSWORD", nullptr, &BmiSystem::socks_password, terminated},
    {"MODE", &BmiSystem::mode, nullptr, log_mode},
    {"FIELD", nullptr, &BmiSystem::field, make_field},
    {"VERDICT", nullptr, &BmiSystem::verdict, log_verdict},
    {"USE_CHECK", &BmiSystem::use_check, nullptr, use_check},
    {"HOST_RETRY", &BmiSystem::host_retry},
    {"CONNECT_TIMEOUT", &BmiSystem::connect_timeout},
    {"ENVELOPE", &BmiSystem::envelope, nullptr, use_envelope},
    {"HALF_CLOSE", &BmiSystem::half_close},
    {"TLS", &BmiSystem::tls},
    {"TLS_CA_FILE", nullptr, &BmiSystem::tls_ca_file, terminated},
    {"TLS_SERVER_NAME", nullptr, &BmiSystem::tls_server_name, terminated},
    {"TLS_CERT_FILE", nullptr, &BmiSystem::tls_cert_file, terminated},
    {"TLS_KEY_FILE", nullptr, &BmiSystem::tls_key_file, terminated},
    {"USER_BY_RECIPIENT", nullptr, &BmiSystem::user_by_recipient, use_user_form},
    {"USER_MAP_FILE", nullptr, &BmiSystem::user_map_file, use_user_map},
    {"MAX_USER_GROUPS", &BmiSystem::max_user_groups},
    {"HOST_REFRESH", &BmiSystem::host_refresh},
    {"DNS_SERVER", nullptr, &BmiSystem::dns_server, terminated},
    {"MAX_IN_FLIGHT", &BmiSystem::max_in_flight},
    {"IN_FLIGHT_WAIT", &BmiSystem::in_flight_wait},
});

// Row for row the same key and kind as kSettings; an integer row without
// a field, and a text row, have somewhere for the value to go.
consteval bool targets_match_settings()
{
    if (kTargets.size() != kSettings.size())
        return false;
    for (std::size_t i = 0; i < kSettings.size(); i++) {
        const Target &target = kTargets[i];
        const bool integer = is_number(kSettings[i].kind);
        if (target.key != kSettings[i].key || (target.text != nullptr) == integer)
            return false;
        if (integer && target.integer == nullptr && target.rule == nullptr)
            return false;
    }
    return true;
}
static_assert(targets_match_settings(), "kTargets must list kSettings' keys, kinds and order");

// The key as a vstring of exactly its characters.
vstring key_text(const SettingSpec &row)
{
    vstring key{};
    set_text(key, row.key);
    return key;
}

// An integer's default; CONNECT_TIMEOUT's is TIMEOUT's value, read before it.
int32_t default_of(const SettingSpec &row, const BmiSystem &system)
{
    return row.int_default == kDefaultFromTimeout ? system.timeout : row.int_default;
}

} // namespace

BmiError read_settings(BmiSystem &system, const char *config_file_name)
{
    for (std::size_t i = 0; i < kSettings.size(); i++) {
        const SettingSpec &row = kSettings[i];
        const Target &target = kTargets[i];
        vstring key = key_text(row);
        Reading reading{false, 0, nullptr, config_file_name};
        if (is_number(row.kind)) {
            reading.present = get_option_int(&system.options, &key, &reading.value) != 0;
            if (!reading.present)
                reading.value = default_of(row, system);
            if (target.integer != nullptr)
                system.*target.integer = value_in_effect(row, reading.value);
        } else {
            reading.text = &(system.*target.text);
            reading.present = get_option_string(&system.options, &key, reading.text) != 0;
            if (!reading.present)
                set_text(*reading.text, row.text_default);
        }
        if (target.rule != nullptr)
            if (const BmiError failure = target.rule(system, reading); failure != 0)
                return failure;
    }
    if (const BmiError failure = finish_pool(system); failure != 0)
        return failure;
    if (const BmiError failure = start_pool_refresh(system); failure != 0)
        return failure;
    return start_tls(system);
}

} // namespace mtacli
