// mapped_user.h - the spamd user a plug-in maps a recipient to, asked as
// every host of the kit asks it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugin_loader.h"

namespace hostkit {

// The user `recipient` maps to on `system` (bmiMapRecipientUser), "" for
// none; no value when the system maps no recipients: BMI_E_NOT_SUPPORTED,
// no such call in the plug-in, or any other answer.
std::optional<std::string> mapped_user(const PluginCalls &calls, const BmiSystem *system, std::string_view recipient);

} // namespace hostkit
