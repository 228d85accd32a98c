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

// "ADDRESS:PORT" of a HOST that is not a list, as the plug-in connects to
// it: HOST without its brackets (a name stays a name: the plug-in takes
// its first IPv4 address) and the port it uses for PORT.  Empty for a
// list, whose daemons the plug-in names in its own lines.
std::string single_daemon_of(const hostkit::OptionsFile &file)
{
    std::string host = file.text("HOST");
    host.erase(std::remove_if(host.begin(), host.end(), [](char c) { return c == '[' || c == ']' || c == ' '; }),
               host.end());
    if (host.empty() || mtacli::is_host_list(host))
        return "";
    return host + ":" + std::to_string(mtacli::port_in_use(file.number("PORT")));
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
    if (std::optional<std::string> refusal = envelope_refusal(file)) {
        *error = *refusal;
        return false;
    }
    std::optional<std::string> name = header_name_of_prefix(file.field_prefix, error);
    if (!name)
        return false;
    served->field_prefix = file.field_prefix;
    served->header_name = *name;
    // USE_CHECK=0: spamd is asked for the rules that hit, so that every
    // verdict lists them, none hit included.
    served->rules_asked = file.in_effect("USE_CHECK") == 0;
    served->single_daemon = single_daemon_of(file);
    served->tls = file.in_effect("TLS") != 0;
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
    if (next && next->session)
        counter_sums_.follow(next->followed, next->calls().bmiCopyCounters, next->system());
    std::shared_ptr<const ServedSystem> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(current_, std::move(next));
    }
    // `previous` goes here, outside the lock: freeing a system talks to
    // the plug-in, and messages must not wait for that to start.
}

} // namespace bmimilter
