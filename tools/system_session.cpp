// system_session.cpp - bmiInitSystem and its failure text.
#include "system_session.h"

namespace bmicheck {

PluginSystem::PluginSystem(const PluginCalls &calls, const std::string &options_path) : calls_(calls)
{
    code_ = calls_.bmiInitSystem("bmicheck", options_path.c_str(), &system_);
    if (code_ == 0)
        return;
    system_ = nullptr; // a failed start hands out no system
    PluginString text(calls_);
    if (calls_.bmiCreateStrFromError(nullptr, code_, text.out()) == 0)
        error_text_ = text.text();
}

std::string PluginSystem::failure() const
{
    std::string text = "bmiInitSystem failed with code " + std::to_string(code_);
    return error_text_.empty() ? text : text + ": " + error_text_;
}

} // namespace bmicheck
