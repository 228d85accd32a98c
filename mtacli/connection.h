// connection.h - a message's connection to the daemon and its one owner.
//
// bmiEndBody hands the connected socket to the message's `tcp_sd`; whoever
// ends it (the answer, a failure, bmiFreeMessage) takes it back into a
// mtahost::Descriptor with adopt_connection, which leaves -1 in the
// message, so that "close the socket and set tcp_sd to -1" happens in
// exactly one place.
#pragma once

#include <cstdint>
#include <utility>

#include "mtahost.hpp"
#include "records.h"

namespace mtacli {

inline mtahost::Descriptor adopt_connection(BmiMessage &message) noexcept
{
    return mtahost::Descriptor(std::exchange(message.tcp_sd, int32_t{-1}));
}

} // namespace mtacli
