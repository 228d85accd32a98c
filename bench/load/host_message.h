// host_message.h - one message through a loaded plug-in, in a mail
// server's calling order, as cheaply as a host can do it.
//
// From bmiInitMessage to bmiFreeMessage: the connection, the envelope
// sender, one recipient, the header in one piece, the body in pieces of
// kBodyPiece bytes, the end of the body and of the message, then the
// outcome as a host reads it (the verdict walk with its destination,
// default flag and recipients, and a copy of the verdict line, freed at
// once).  The first call that fails ends the message; bmiFreeMessage runs
// on every path.  Safe on many threads with one system.
#pragma once

#include <cstddef>
#include <string>

#include "calling_order.h"

namespace load {

inline constexpr std::size_t kBodyPiece = 4096;

// A message of about `bytes` bytes: a plain header and a body of
// printable lines, with CR LF line ends.
struct HostMessage {
    std::string header; // ends with its last line's CR LF, without the empty line
    std::string body;
};
HostMessage make_message(std::size_t bytes);

// Every step of `message` from the connection to the finish: one
// recipient, the header in one piece, the body in pieces of kBodyPiece.
void hand_over(hostkit::MessageCalls &handed, const HostMessage &message);

// The first call that failed; its `call` is null when every call succeeded.
hostkit::CallFailure run_message(const hostkit::PluginCalls &calls, BmiSystem *system, const HostMessage &message);

} // namespace load
