// request_capture.h - the bytes one client sends for one message, caught
// by a one-shot listener, so a run can show that every client sends the
// same message.
//
// The listener takes one connection on 127.0.0.1 (a port of the system's
// choice), reads the request by its Content-length (or to the client's
// half-close), answers with a ham result and closes.  It gives up after kCaptureSeconds, and keeps at most
// kCaptureBytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace compare {

inline constexpr int kCaptureSeconds = 10;
inline constexpr std::size_t kCaptureBytes = 4 * 1024 * 1024;

// Runs `client(port)` against the listener; the request it sent, or an
// empty text when none came.
std::string capture_request(const std::function<void(std::uint16_t port)> &client);

} // namespace compare
