// system_session.cpp - bmiInitSystem and its failure text.
#include "system_session.h"

namespace hostkit {

PluginSystem::PluginSystem(const PluginCalls &calls, const std::string &options_path, const std::string &host)
    : calls_(calls)
{
    code_ = calls_.bmiInitSystem(host.c_str(), options_path.c_str(), &system_);
    if (code_ == 0)
        return;
    system_ = nullptr; // a failed start hands out no system
    PluginString text = plugin_string(calls_);
    const BmiError got = calls_.bmiCreateStrFromError(nullptr, code_, bmi::out(text));
    if (got == 0)
        error_text_ = text_of(text);
}

std::string PluginSystem::failure() const
{
    std::string text = "bmiInitSystem failed with code " + std::to_string(code_);
    return error_text_.empty() ? text : text + ": " + error_text_;
}

} // namespace hostkit
