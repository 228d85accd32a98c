// floor_client.h - the least a client of spamd can do for one message, in
// the two ways a connection can end.
//
// socket, connect, one send of the whole request, read until the daemon
// closes, close; with FloorClose::half_close a shutdown(SHUT_WR) after the
// send, which holds the request's tail back for the FIN (MSG_MORE).  No
// heap allocation.  The half-closing floor sends the first FIN, with the
// request, so each message leaves a TIME_WAIT socket on the client for a
// minute;
// the other one lets the daemon's FIN go first (the daemon reads the
// request by its Content-length), so its own close finds the connection
// already ended from the other side and leaves none.
//
// The request is built once per run by spamc_request(), with exactly the
// bytes the plug-in sends for the message with its default settings
// (CHECK, no User line, no envelope), so the floor does the same work on
// the wire.  An answer is a success when it starts with spamd's EX_OK
// status line.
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

enum class FloorClose {
    after_daemon, // no half-close: read to the daemon's FIN, then close
    half_close,   // shutdown(SHUT_WR) after the request
};

// `state_before_fin`, when given, gets the connection's TCP state just
// before this side sends its FIN (tcp_info's tcpi_state, read before the
// shutdown or the close): TCP_ESTABLISHED when this FIN goes first and
// leaves the TIME_WAIT on this side, TCP_CLOSE_WAIT when the daemon's FIN
// came first; -1 when it cannot be read.
bool floor_exchange(std::uint16_t port, std::string_view request, FloorClose how, int *state_before_fin = nullptr);

} // namespace compare
