// plugin_start.h - how bmicheck and bmimilter come up, said once for both:
// open the debug log the command line names, load the plug-in, start its
// system.  The first step that fails ends the start-up, and the exit
// status both programs end with follows one policy:
//
//   the log file cannot be opened               2 (usage)
//   the plug-in cannot be loaded                2 (usage)
//   bmiInitSystem refuses the options file      2 (usage: it cannot be
//     (BMI_E_OPTIONS_FILE, BMI_E_BAD_ARGUMENT)     opened, or names no HOST)
//   bmiInitSystem fails otherwise               3 (nothing can be checked:
//     (HOST not found, no resolver, no memory)     the daemon cannot be found)
#pragma once

#include <memory>
#include <string>

#include "plugin_loader.h"
#include "system_session.h"

namespace hostkit {

// The exit statuses of a start-up that failed (the table above).
inline constexpr int kExitStartUsage = 2;
inline constexpr int kExitStartFailed = 3;

class PluginStart {
public:
    enum class Stage { log, load, system, started };

    // An empty `log_path` leaves the debug log where it is; `host` names
    // the program to bmiInitSystem.
    PluginStart(const std::string &log_path, const std::string &plugin_path, const std::string &options_path,
                const std::string &host);
    PluginStart(const PluginStart &) = delete;
    PluginStart &operator=(const PluginStart &) = delete;

    bool started() const { return stage_ == Stage::started; }
    // Where the start-up stopped; Stage::started when it did not.
    Stage stage() const { return stage_; }
    // Why it stopped, in a sentence without a full stop.
    const std::string &failure() const { return failure_; }
    // The exit status the start-up ends the program with (by the table
    // above); 0 once started.
    int exit_status() const { return exit_status_; }

    // Valid once started.
    const PluginCalls &calls() const { return plugin_->calls(); }
    BmiSystem *system() const { return system_ ? system_->get() : nullptr; }
    // For a host that starts more systems on the plug-in and frees them on
    // threads of its own: the plug-in stays loaded while a holder of it
    // lives, and the first system is the caller's from here on (system()
    // is then null).
    std::shared_ptr<const Plugin> shared_plugin() const { return plugin_; }
    std::unique_ptr<PluginSystem> take_system() { return std::move(system_); }

private:
    void stop_at(Stage stage, int exit_status, std::string failure);

    std::shared_ptr<const Plugin> plugin_;
    std::unique_ptr<PluginSystem> system_; // freed before the plug-in is unloaded
    Stage stage_ = Stage::log;
    int exit_status_ = 0;
    std::string failure_;
};

} // namespace hostkit
