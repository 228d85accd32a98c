// system.cpp - building the system context from the options file.
//
// bmiInitSystem reads the options file once, takes the settings of kSettings
// in the table's order (read_settings.h; an absent key takes its default)
// and builds the pool of daemons HOST names (pool.h).  It fails with
//   12  the record cannot be allocated (no text),
//   13  the options file cannot be opened,
//   11  the resolver cannot be used,
//   22  there is no HOST (or no place to put the record: no text), or
//       USER_BY_RECIPIENT is no form the plug-in knows, or with map there
//       is no USER_MAP_FILE, or the map is too large or has a bad line,
//    2  HOST names no host the resolver knows,
// and for the map (user_map.h) also 13 (it cannot be opened) and 12,
// and every failure leaves *system null, releases what was made and leaves
// its text in global_error_message until the next bmiInitSystem.
#include <string_view>
#include <utility>

#include "allocation.h"
#include "error_text.h"
#include "export.h"
#include "options_source.h"
#include "pool_refresh.h"
#include "read_settings.h"
#include "records.h"
#include "settings.h"
#include "user_map.h"

namespace mtacli {
namespace {

constexpr std::string_view kOptionsUnreadableText = "Error reading SpamAssassin options file";
constexpr std::string_view kResolverUnusableText = "Error initializing thread-safe resolver";

BmiError fail(BmiError code, std::string_view text) { return fail_with(global_error_message, text, code); }

// ---- the options file ------------------------------------------------------

// False when the file cannot be opened.  What the reader makes of the
// file is not judged here: a file without usable settings fails later for
// want of HOST.
bool read_options_file(const char *configFileName, option **options)
{
    const OptionsSource outcome = read_options_source(configFileName, options).outcome;
    return outcome == OptionsSource::read || outcome == OptionsSource::cannot_read;
}

// The record goes with the option list it owns.
void dispose_system(BmiSystem *record)
{
    if (record == nullptr)
        return;
    dispose_options(&record->options);
    zel_tls_context_free(record->tls_context);
    release_user_map(record->user_map);
    free_pool_refresh(record->refresh);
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
        return BMI_E_BAD_ARGUMENT;
    *system = nullptr;
    global_error_message.length = 0;

    SystemUnderConstruction made;
    if (!made)
        return BMI_E_NO_MEMORY;
    if (!read_options_file(configFileName, &made->options))
        return fail(BMI_E_OPTIONS_FILE, kOptionsUnreadableText);
    if (zel_res_init() != 0)
        return fail(BMI_E_RESOLVER, kResolverUnusableText);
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
