// system.cpp - building the system context from the options file.
//
// bmiInitSystem reads the options file once, takes the settings of kSettings
// in the table's order (an absent key takes its default) and finds the
// daemon's IPv4 address, or builds the pool when HOST is a list (pool.h).  It fails with
//   12  the record cannot be allocated (no text),
//   13  the options file cannot be opened,
//   11  the resolver cannot be used,
//   22  there is no HOST (or no place to put the record: no text),
//    2  HOST names no host the resolver knows,
// and every failure leaves *system null, releases what was made and leaves
// its text in global_error_message until the next bmiInitSystem.
//
// HOST is a name or an address literal ("192.0.2.7" or "[192.0.2.7]"),
// told apart by its first character.  A text that starts like an address
// but does not read as one ("3mail.example") is a name after all and goes
// to the resolver, which asks no server about a text that cannot be a host
// name ("1.2.3.4.5", "[bad]", "-"): such a HOST fails like a name nobody
// knows.  A HOST with a NUL inside fails the same way before anything reads
// it as a C string, which would see only the part before the NUL.
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "allocation.h"
#include "debug_gate.h"
#include "error_text.h"
#include "export.h"
#include "host_list.h"
#include "pool.h"
#include "records.h"
#include "result_codes.h"
#include "settings.h"
#include "vstring_text.h"

namespace mtacli {

// Never defined: the look-up below calls it only for a key that is not in
// the table, which makes that look-up fail to compile.
void key_not_in_settings_table();

namespace {

constexpr std::string_view kOptionsUnreadableText = "Error reading SpamAssassin options file";
constexpr std::string_view kResolverUnusableText = "Error initializing thread-safe resolver";
constexpr std::string_view kNoHostText = "No host specified in SpamAssassin option file";
constexpr std::string_view kHostNotResolvableText = "Cannot find address for SpamAssassin socks host";

BmiError fail(BmiError code, std::string_view text) { return fail_with(global_error_message, text, code); }

// ---- the option table ------------------------------------------------------

// The row of kSettings for `key`, found while compiling.
consteval const SettingSpec &setting(std::string_view key, SettingKind kind)
{
    for (const SettingSpec &row : kSettings)
        if (row.key == key && row.kind == kind)
            return row;
    key_not_in_settings_table();
    return kSettings[0];
}

// Looks settings up in the parsed options file; an absent key gives the
// default of its row.
class SettingsReader {
public:
    explicit SettingsReader(option **options) : options_(options) {}

    int32_t integer(const SettingSpec &row) const { return integer_or(row, row.int_default); }

    // For a default that is another setting's value.
    int32_t integer_or(const SettingSpec &row, int32_t fallback) const
    {
        vstring key = key_text(row);
        int32_t value = 0;
        return get_option_int(options_, &key, &value) ? value : fallback;
    }

    // True when the key is present.
    bool text(const SettingSpec &row, vstring &target) const
    {
        vstring key = key_text(row);
        if (get_option_string(options_, &key, &target))
            return true;
        set_text(target, row.text_default);
        return false;
    }

private:
    // The key as a vstring of exactly its characters.
    static vstring key_text(const SettingSpec &row)
    {
        vstring key{};
        set_text(key, row.key);
        return key;
    }

    option **options_;
};

// ---- HOST ------------------------------------------------------------------

// The whole text for the log.  printf stops at a NUL, so each NUL is
// written out as the log writes every other control byte, "\x00".
struct ShownHost {
    char text[4 * VSTRING_MAX + 1];
    explicit ShownHost(const vstring &daemon)
    {
        std::size_t n = 0;
        for (int32_t i = 0; i < daemon.length && i < VSTRING_MAX; i++) {
            if (daemon.body[i] == '\0') {
                std::memcpy(text + n, "\\x00", 4);
                n += 4;
            } else {
                text[n++] = daemon.body[i];
            }
        }
        text[n] = '\0';
    }
};

BmiError host_not_found(const vstring &daemon, int res_errno)
{
    // Written whatever the debug level: a daemon that cannot be found is
    // the one start-up failure an operator must be able to see.
    const ShownHost shown(daemon);
    debug_write_line("Cannot find host %s, res_errno=%d\n", shown.text, res_errno);
    return fail(kHostNotResolvable, kHostNotResolvableText);
}

BmiError use_host_name(BmiSystem &system)
{
    if (logs_progress(system))
        debug_write_line("Host %s specified\n", system.daemon.body);
    int res_errno = 0;
    const hostent *entry = zel_gethostbyname(system.daemon.body, &res_errno);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr)
        return host_not_found(system.daemon, res_errno);
    std::memcpy(&system.daemon_addr, entry->h_addr_list[0], sizeof system.daemon_addr);
    return 0;
}

bool holds_nul(const vstring &text)
{
    return std::memchr(text.body, '\0', static_cast<std::size_t>(text.length)) != nullptr;
}

vstring without_brackets(const vstring &daemon)
{
    vstring text = daemon;
    blank_brackets(text.body, text.body + text.length);
    return text;
}

BmiError use_address_literal(BmiSystem &system)
{
    const vstring blanked = without_brackets(system.daemon);
    const in_addr_t address = zel_inet_addr(blanked.body);
    if (address == INADDR_NONE)
        return use_host_name(system); // starts like an address, is none
    if (logs_progress(system))
        debug_write_line("IP address %s specified\n", system.daemon.body);
    system.daemon = blanked;
    system.daemon_addr = static_cast<int32_t>(address);
    return 0;
}

BmiError read_host(const SettingsReader &reader, BmiSystem &system)
{
    if (!reader.text(setting("HOST", SettingKind::text), system.daemon)) {
        if (logs_progress(system))
            debug_write_line("No host specified\n");
        return fail(kBadArgument, kNoHostText);
    }
    terminate(system.daemon);
    if (holds_nul(system.daemon))
        return host_not_found(system.daemon, EAI_NONAME);
    if (is_host_list(text_of(system.daemon))) {
        if (logs_progress(system))
            debug_write_line("Host list %s specified\n", system.daemon.body);
        return build_pool(system);
    }
    return host_form(text_of(system.daemon)) == HostForm::name ? use_host_name(system) : use_address_literal(system);
}

// Settings that came after the fourteen: an options file without them is
// read, and logged, exactly as before.
void read_pool_settings(const SettingsReader &reader, BmiSystem &system)
{
    system.host_retry = std::max(reader.integer(setting("HOST_RETRY", SettingKind::integer)), 0);
    system.connect_timeout = reader.integer_or(setting("CONNECT_TIMEOUT", SettingKind::integer), system.timeout);
}

// ---- the other settings ----------------------------------------------------

void read_debug(const SettingsReader &reader, BmiSystem &system, const char *configFileName)
{
    system.debug = reader.integer(setting("DEBUG", SettingKind::integer));
    if (logs_progress(system))
        debug_write_line("SpamAssassin callout debugging enabled; config %s\n", configFileName);
}

// A buffer smaller than the reserve could not even hold that; it is
// raised so that no message ever writes outside its storage.
void read_message_buffer_size(const SettingsReader &reader, BmiSystem &system)
{
    const int32_t size = reader.integer(setting("MESSAGE_BUFFER_SIZE", SettingKind::integer));
    system.message_buffer_size = std::max(size, kReservedBytes);
    if (size < kReservedBytes && logs_progress(system))
        debug_write_line("Message buffer size %d raised to %d\n", size, kReservedBytes);
}

// The port is cut to 16 bits without a range test; the log shows the value
// as configured.
void read_port(const SettingsReader &reader, BmiSystem &system)
{
    const int32_t port = reader.integer(setting("PORT", SettingKind::integer));
    if (logs_progress(system))
        debug_write_line("Port %d selected\n", port);
    system.daemon_port = htons(port_in_use(port));
}

void read_socks(const SettingsReader &reader, BmiSystem &system)
{
    reader.text(setting("SOCKS_HOST", SettingKind::text), system.socks_host);
    terminate(system.socks_host);
    system.socks_port = reader.integer(setting("SOCKS_PORT", SettingKind::integer));
    reader.text(setting("SOCKS_USERNAME", SettingKind::text), system.socks_username);
    terminate(system.socks_username);
    reader.text(setting("SOCKS_PASSWORD", SettingKind::text), system.socks_password);
    terminate(system.socks_password);
}

void read_mode(const SettingsReader &reader, BmiSystem &system)
{
    system.mode = reader.integer(setting("MODE", SettingKind::integer));
    if (logs_progress(system))
        debug_write_line("Mode %d selected\n", system.mode);
}

void read_field(const SettingsReader &reader, BmiSystem &system)
{
    vstring &field = system.field;
    reader.text(setting("FIELD", SettingKind::text), field);
    // Written whatever the debug level: a FIELD cut short changes every
    // verdict line the mail server writes.
    if (make_field_prefix(field))
        debug_write_line("Field cut to %d characters to leave room for the result\n", kLongestField);
    terminate(field);
    if (logs_progress(system))
        debug_write_line("Field \"%.*s\" selected\n", field.length, field.body);
}

void read_verdict(const SettingsReader &reader, BmiSystem &system)
{
    reader.text(setting("VERDICT", SettingKind::text), system.verdict);
    if (logs_progress(system))
        debug_write_line("Verdict \"%.*s\" selected\n", system.verdict.length, system.verdict.body);
    terminate(system.verdict);
}

void read_use_check(const SettingsReader &reader, BmiSystem &system)
{
    system.use_check = reader.integer(setting("USE_CHECK", SettingKind::integer)) != 0 ? 1 : 0;
    // Written whatever the debug level: CHECK names no rules in the verdict.
    if (system.use_check == 1)
        debug_write_line("Using CHECK rather than SYMBOLS\n");
}

// Written at debug level 1 only when it is on, so that an options file
// without it logs exactly as before.
void read_envelope(const SettingsReader &reader, BmiSystem &system)
{
    system.envelope = reader.integer(setting("ENVELOPE", SettingKind::integer)) != 0 ? 1 : 0;
    if (system.envelope == 1 && logs_progress(system))
        debug_write_line("Sending the envelope in front of the message\n");
}

// The settings, in the order of kSettings.
BmiError read_settings(BmiSystem &system, const char *configFileName)
{
    const SettingsReader reader(&system.options);
    read_debug(reader, system, configFileName);
    reader.text(setting("USERNAME", SettingKind::text), system.username); // used by length
    read_message_buffer_size(reader, system);
    if (const BmiError failure = read_host(reader, system); failure != 0)
        return failure;
    read_port(reader, system);
    system.timeout = reader.integer(setting("TIMEOUT", SettingKind::integer));
    read_socks(reader, system);
    read_mode(reader, system);
    read_field(reader, system);
    read_verdict(reader, system);
    read_use_check(reader, system);
    read_pool_settings(reader, system);
    read_envelope(reader, system);
    return system.pool_size > 0 ? finish_pool(system) : 0;
}

// ---- the options file ------------------------------------------------------

// False when the file cannot be opened.  A name longer than a vstring holds
// would be cut and might open some other file, so it counts as unopenable.
bool read_options_file(const char *configFileName, option **options)
{
    if (configFileName == nullptr || std::strlen(configFileName) > VSTRING_MAX)
        return false;
    vstring name;
    initstrings(&name, configFileName);
    os_file *file = nullptr;
    int32_t error_class = 0;
    int32_t error_code = 0;
    if (os_open_file(&file, &name, readconfig, 0, &error_class, &error_code) <= 0)
        return false;
    // What the reader makes of the file is not judged here: a file without
    // usable settings fails later for want of HOST.
    (void)read_options(file, options, kOptionsIgnoreCase);
    os_close_file(file);
    return true;
}

// The record goes with the option list it owns.
void dispose_system(BmiSystem *record)
{
    if (record == nullptr)
        return;
    dispose_options(&record->options);
    release(record);
}

// Owns a zeroed system record while it is being built, so that every
// failure releases the record with its option list.
class SystemUnderConstruction {
public:
    SystemUnderConstruction() : record_(static_cast<BmiSystem *>(allocate_zeroed(sizeof(BmiSystem)))) {}
    ~SystemUnderConstruction() { dispose_system(record_); }
    SystemUnderConstruction(const SystemUnderConstruction &) = delete;
    SystemUnderConstruction &operator=(const SystemUnderConstruction &) = delete;

    explicit operator bool() const { return record_ != nullptr; }
    BmiSystem &operator*() const { return *record_; }
    BmiSystem *operator->() const { return record_; }
    BmiSystem *hand_over() { return std::exchange(record_, nullptr); }

private:
    BmiSystem *record_;
};

} // namespace
} // namespace mtacli

BMI_EXPORT BmiError bmiInitSystem(const char *, const char *configFileName, BmiSystem **system)
{
    using namespace mtacli;
    if (system == nullptr)
        return kBadArgument;
    *system = nullptr;
    global_error_message.length = 0;

    SystemUnderConstruction made;
    if (!made)
        return kNoMemory;
    if (!read_options_file(configFileName, &made->options))
        return fail(kOptionsUnreadable, kOptionsUnreadableText);
    if (zel_res_init() != 0)
        return fail(kResolverUnusable, kResolverUnusableText);
    if (const BmiError failure = read_settings(*made, configFileName); failure != 0)
        return failure;
    *system = made.hand_over();
    return 0;
}

BMI_EXPORT BmiError bmiFreeSystem(BmiSystem *system)
{
    if (system == nullptr)
        return 0;
    if (system->debug > 0)
        debug_write_line("Freeing SpamAssassin system context\n");
    mtacli::dispose_system(system);
    return 0;
}
