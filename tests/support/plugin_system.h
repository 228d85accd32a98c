// plugin_system.h - system and message contexts for tests, owned.
//
// make_system() writes the option lines to an options file of its own and
// runs bmiInitSystem on it; the handles free their record when they go, a
// message before its system as the interface demands (declare the system
// first).  error_text() fetches a message's failure text the way a host
// does, through bmiCreateStrFromError and bmiFreeStr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bmi_spamassassin.h"
#include "bmi_spamassassin.hpp"

namespace testing_support {

// The interface's own owners, under the names the tests use.
using SystemHandle = bmi::System;
using MessageHandle = bmi::Message;

// bmiInitSystem on a file holding `option_lines`, one per line.  Null when
// it fails; `*result` (when given) receives its code either way.
SystemHandle make_system(const std::vector<std::string> &option_lines, BmiError *result = nullptr);

// The same for an options file whose whole text is `options_text`, as it
// stands (line ends, blank lines and all).
SystemHandle make_system_from_text(std::string_view options_text, BmiError *result = nullptr);

// bmiInitMessage for `system`; null when it fails.
MessageHandle make_message(BmiSystem *system);

// "HOST=127.0.0.1" and "PORT=<port>", then the test's own `extra` lines.
std::vector<std::string> loopback_daemon_options(uint16_t port, const std::vector<std::string> &extra = {});

// The message's failure text as bmiCreateStrFromError hands it out; empty
// when it hands out none.
std::string error_text(BmiMessage *message);

} // namespace testing_support
