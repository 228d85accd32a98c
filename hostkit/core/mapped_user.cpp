// mapped_user.cpp - one bmiMapRecipientUser call, its answer made safe to read.
#include "mapped_user.h"

#include <array>

namespace hostkit {
namespace {

// A user name of the interface's longest (257 bytes) and its NUL: the
// least room the call accepts.
constexpr unsigned kUserBytes = 258;

} // namespace

std::optional<std::string> mapped_user(const PluginCalls &calls, const BmiSystem *system, std::string_view recipient)
{
    if (calls.bmiMapRecipientUser == nullptr)
        return std::nullopt;
    std::array<char, kUserBytes> user{};
    const std::string address(recipient);
    if (calls.bmiMapRecipientUser(system, address.c_str(), user.data(), kUserBytes) != BMI_OK)
        return std::nullopt;
    user.back() = '\0'; // a plug-in that forgot the terminator is not read past its buffer
    return std::string(user.data());
}

} // namespace hostkit
