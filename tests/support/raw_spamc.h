// raw_spamc.h - a plain SPAMC/1.2 client that shares none of the plug-in's
// exchange code, so an end-to-end test can compare the plug-in's verdict with what the daemon
// itself answers for the same bytes.
//
// Talks to 127.0.0.1 only; every connect, send and receive is bounded by
// `seconds`, and the answer by 1 MiB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Send "COMMAND SPAMC/1.2" with a Content-length line (and a User line
// when `user` is not empty), then `content`, shut the sending direction and
// read the answer to its end.  nullopt when the exchange fails.
std::optional<std::string> spamc_exchange(uint16_t port, std::string_view command, std::string_view content,
                                          std::string_view user = {}, int seconds = 30);

// The answer's lines without their LF and one CR before it; a last piece
// without LF is a line too.
std::vector<std::string> answer_lines(std::string_view answer);

} // namespace testing_support
