// plugin_fixtures.h - what only the unit tests reach into: a switch that
// makes the plug-in's allocations fail, the library-wide failure text as a
// host would fetch it, and the text of a record's vstring.  Systems and
// messages come from plugin_system.h.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

#include "allocation.h"
#include "bmi_spamassassin.h"
#include "records.h"

namespace plugin_fixtures {

// While it lives, the plug-in's allocations fail after `successes` of them.
class FailingAllocations {
public:
    explicit FailingAllocations(int successes) { mtacli::fail_allocations_after(successes); }
    ~FailingAllocations() { mtacli::fail_allocations_after(-1); }
    FailingAllocations(const FailingAllocations &) = delete;
    FailingAllocations &operator=(const FailingAllocations &) = delete;
};

// The text of the last failed bmiInitSystem, or nothing when the plug-in
// answers 22 (there is none).  Any other answer fails the test.
inline std::optional<std::string> global_error_text()
{
    char *str = nullptr;
    const BmiError got = bmiCreateStrFromError(nullptr, 0, &str);
    if (got == 22)
        return std::nullopt;
    EXPECT_EQ(got, 0u) << "bmiCreateStrFromError without a message";
    std::string text = str != nullptr ? str : "<null string>";
    bmiFreeStr(str);
    return text;
}

// The IPv4 address (network byte order) of a single HOST, the one daemon
// of its pool; 0 when the pool holds no IPv4 daemon first.
inline uint32_t single_daemon_address(const BmiSystem &system)
{
    if (system.pool_size < 1 || system.pool[0].family != AF_INET)
        return 0;
    return reinterpret_cast<const sockaddr_in &>(system.pool[0].address).sin_addr.s_addr;
}

inline std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

inline void set_text(vstring &v, std::string_view text)
{
    text.copy(v.body, text.size());
    v.length = static_cast<int32_t>(text.size());
    v.body[v.length] = '\0';
}

} // namespace plugin_fixtures
