// plugin_fixtures.h - owners for the plug-in's records in unit tests: a
// system built from an options text, a message of that system, a switch
// that makes the plug-in's allocations fail, and the library-wide failure
// text as a host would fetch it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "allocation.h"
#include "bmi_spamassassin.h"
#include "records.h"
#include "test_support.h"

namespace plugin_fixtures {

// A system made by bmiInitSystem from `options`, written to a fresh file;
// released with the fixture.
class SystemFromOptions {
public:
    explicit SystemFromOptions(std::string_view options)
        : path_(dir_.write("spamassassin.options", options)),
          result_(bmiInitSystem("1", path_.c_str(), &system_))
    {
    }
    ~SystemFromOptions() { bmiFreeSystem(system_); }
    SystemFromOptions(const SystemFromOptions &) = delete;
    SystemFromOptions &operator=(const SystemFromOptions &) = delete;

    BmiError result() const { return result_; }
    BmiSystem *get() const { return system_; }
    BmiSystem *operator->() const { return system_; }
    const std::string &path() const { return path_; }

private:
    testing_support::TempDir dir_;
    std::string path_;
    BmiSystem *system_ = nullptr;
    BmiError result_;
};

// A message of `system`, released with the fixture.
class MessageOf {
public:
    explicit MessageOf(BmiSystem *system) : result_(bmiInitMessage(system, &message_)) {}
    ~MessageOf() { bmiFreeMessage(message_); }
    MessageOf(const MessageOf &) = delete;
    MessageOf &operator=(const MessageOf &) = delete;

    BmiError result() const { return result_; }
    BmiMessage *get() const { return message_; }
    BmiMessage *operator->() const { return message_; }

private:
    BmiMessage *message_ = nullptr;
    BmiError result_;
};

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

inline std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

inline void set_text(vstring &v, std::string_view text)
{
    text.copy(v.body, text.size());
    v.length = static_cast<int32_t>(text.size());
    v.body[v.length] = '\0';
}

} // namespace plugin_fixtures
