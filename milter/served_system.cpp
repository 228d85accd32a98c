// served_system.cpp - reading what bmimilter needs of the options file,
// starting a system on it, and the slot that holds the current one.
#include "served_system.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "envelope_refusal.h"
#include "header_text.h"
#include "host_list.h"
#include "mtahost.h"
#include "options_file.h"
#include "service_identity.h"
#include "settings.h"

namespace bmimilter {
namespace {

// Whether the plug-in asks spamd for the rules that hit (USE_CHECK=0), so
// that every verdict lists them, none hit included.
bool asks_for_rules(const hostkit::OptionsFile &file)
{
    vstring key{};
    initstrings(&key, "USE_CHECK");
    vstring value{};
    if (!get_option_string(file.list->head(), &key, &value))
        return false;
    std::string_view text(value.body, static_cast<std::size_t>(value.length));
    if (text.starts_with('+') || text.starts_with('-'))
        text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of('0') == std::string_view::npos;
}

constexpr const mtacli::SettingSpec &setting_of(std::string_view key)
{
    std::size_t row = 0;
    while (mtacli::kSettings[row].key != key)
        row++;
    return mtacli::kSettings[row];
}

constexpr const mtacli::SettingSpec &kPort = setting_of("PORT");

// The value of `key`, or nullopt when the file has no such line.
std::optional<std::string> value_of(const hostkit::OptionsFile &file, const char *key)
{
    vstring name{};
    initstrings(&name, key);
    vstring value{};
    if (!get_option_string(file.list->head(), &name, &value))
        return std::nullopt;
    return std::string(value.body, static_cast<std::size_t>(value.length));
}

// "ADDRESS:PORT" of a HOST that is not a list, as the plug-in connects to
// it: HOST without its brackets (a name stays a name: the plug-in takes
// its first IPv4 address) and the port it uses for PORT.  Empty for a
// list, whose daemons the plug-in names in its own lines.
std::string single_daemon_of(const hostkit::OptionsFile &file)
{
    std::string host = value_of(file, "HOST").value_or("");
    host.erase(std::remove_if(host.begin(), host.end(), [](char c) { return c == '[' || c == ']' || c == ' '; }),
               host.end());
    if (host.empty() || mtacli::is_host_list(host))
        return "";
    vstring key{};
    initstrings(&key, "PORT");
    std::int32_t port = kPort.int_default;
    get_option_int(file.list->head(), &key, &port); // a value that is no number leaves the default
    return host + ":" + std::to_string(mtacli::port_in_use(port));
}

} // namespace

bool read_served_fields(const std::string &options_path, ServedSystem *served, std::string *error,
                        hostkit::OptionsRead how)
{
    hostkit::OptionsFile file = hostkit::read_options_file(options_path, how);
    if (!file.open_error.empty()) {
        // At a reload this process is --user's by now, which may not read
        // a file only root may: the text says as whom it was read.
        *error = "cannot read the options file " + options_path + ": " + file.open_error + " (read as user " +
                 acting_user_name() + ")";
        return false;
    }
    if (std::optional<std::string> refusal = envelope_refusal(file.list->head())) {
        *error = *refusal;
        return false;
    }
    std::optional<std::string> name = header_name_of_prefix(file.field_prefix, error);
    if (!name)
        return false;
    served->field_prefix = file.field_prefix;
    served->header_name = *name;
    served->rules_asked = asks_for_rules(file);
    served->single_daemon = single_daemon_of(file);
    return true;
}

std::shared_ptr<const ServedSystem> restart_served_system(const ServedSystem &running, const std::string &options_path,
                                                          std::string *error)
{
    auto next = std::make_shared<ServedSystem>();
    next->plugin = running.plugin;
    if (!read_served_fields(options_path, next.get(), error, hostkit::OptionsRead::into_debug_log))
        return nullptr;
    next->session = std::make_unique<hostkit::PluginSystem>(next->plugin->calls(), options_path, "bmimilter");
    if (!next->session->started()) {
        *error = next->session->failure();
        return nullptr;
    }
    return next;
}

std::shared_ptr<const ServedSystem> SystemSlot::current() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

void SystemSlot::replace(std::shared_ptr<const ServedSystem> next)
{
    std::shared_ptr<const ServedSystem> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(current_, std::move(next));
    }
    // `previous` goes here, outside the lock: freeing a system talks to
    // the plug-in, and messages must not wait for that to start.
}

} // namespace bmimilter
