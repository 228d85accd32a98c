// plugin_start.cpp - opening the log, loading the plug-in, starting it.
#include "plugin_start.h"

#include <cstring>

#include "mtahost.h"

namespace hostkit {
namespace {

// The exit status of a bmiInitSystem that failed with `code`.
int exit_status_of_failed_start(BmiError code)
{
    // The conditional operator binds last, so either of the two codes gives 2 and any other
    // failure gives 3.
    return code == BMI_E_OPTIONS_FILE || code == BMI_E_BAD_ARGUMENT ? kExitStartUsage : kExitStartFailed;
}

} // namespace

PluginStart::PluginStart(const std::string &log_path, const std::string &plugin_path, const std::string &options_path,
                         const std::string &host)
{
    if (!log_path.empty())
        if (int error = debug_open_file(log_path.c_str()); error != 0) {
            stop_at(Stage::log, kExitStartUsage, "cannot open the log file " + log_path + ": " + std::strerror(error));
            return;
        }
    std::string error;
    plugin_ = Plugin::load(plugin_path, &error);
    if (!plugin_) {
        stop_at(Stage::load, kExitStartUsage, error);
        return;
    }
    // The system keeps a reference to the call table inside plugin_, so plugin_ must be set first
    // and must outlive it.
    system_ = std::make_unique<PluginSystem>(plugin_->calls(), options_path, host);
    if (!system_->started()) {
        // Code and text are copied out of the system before the reset destroys it; afterwards
        // system() gives null, while plugin_ stays loaded.
        stop_at(Stage::system, exit_status_of_failed_start(system_->code()), system_->failure());
        system_.reset();
        return;
    }
    // Reached only when no step stopped, so exit_status_ is still 0 and failure_ empty.
    stage_ = Stage::started;
}

void PluginStart::stop_at(Stage stage, int exit_status, std::string failure)
{
    stage_ = stage;
    exit_status_ = exit_status;
    failure_ = std::move(failure);
}

} // namespace hostkit
