// floor_client.h - the least a client of spamd can do for one message.
//
// socket, connect, one send of the whole request, shutdown(SHUT_WR), read
// until the daemon closes, close: seven system calls when the answer
// arrives in one read, and no heap allocation.  The request is built once
// per run by spamc_request(), with exactly the bytes the plug-in sends for
// the message with its default settings (CHECK, no User line, no
// envelope), so the floor does the same work on the wire.  An answer is a
// success when it starts with spamd's EX_OK status line.
//
// Limits: IPv4 only; no time-out (the canned daemon always answers); a
// short send is finished with further sends rather than failing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host_message.h"

namespace compare {

// "CHECK SPAMC/1.2\r\nContent-length: N\r\n\r\n", the header, the empty
// line and the body.
std::string spamc_request(const load::HostMessage &message);

// The message as a file holds it: the header, the empty line, the body.
std::string message_bytes(const load::HostMessage &message);

bool floor_exchange(std::uint16_t port, std::string_view request);

} // namespace compare
