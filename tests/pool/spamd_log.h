// spamd_log.h - which messages a spamd took, read from the log file it
// writes with --syslog=FILE.
//
// spamd writes "spamd: checking message <ID> for USER:UID" when a child
// starts on a message, so the Message-ID header names each message it was
// handed.  Health-check PINGs write a connection line but no such line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pool_testing {

// The Message-IDs (with their angle brackets) of the messages the log
// records from byte `from` on, in log order.  A missing log gives none.
std::vector<std::string> checked_message_ids(const std::string &log_path, std::size_t from = 0);

// The log's size now, to mark a moment: checked_message_ids(path, mark)
// gives only what was logged later.
std::size_t log_mark(const std::string &log_path);

} // namespace pool_testing
