// system_session.h - the plug-in's system context, started once and freed
// on every path out.
//
// bmiInitSystem is called on the constructing thread before any message
// work, and its failure text fetched right after, so the library-wide
// text is never read while another bmiInitSystem runs.
#pragma once

#include <string>

#include "plugin_loader.h"

namespace hostkit {

class PluginSystem {
public:
    // `host` is what bmiInitSystem is told the host is: the program's name.
    PluginSystem(const PluginCalls &calls, const std::string &options_path, const std::string &host);
    ~PluginSystem() { calls_.bmiFreeSystem(system_); }
    PluginSystem(const PluginSystem &) = delete;
    PluginSystem &operator=(const PluginSystem &) = delete;

    BmiSystem *get() const { return system_; }
    bool started() const { return system_ != nullptr && code_ == 0; }
    BmiError code() const { return code_; }
    // "bmiInitSystem failed with code 13: Error reading SpamAssassin options file"
    std::string failure() const;

private:
    const PluginCalls &calls_;
    BmiSystem *system_ = nullptr;
    BmiError code_ = 0;
    std::string error_text_;
};

} // namespace hostkit
