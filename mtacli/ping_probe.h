// ping_probe.h - whether a connected daemon answers a PING with its PONG.
//
// With MAX_IN_FLIGHT set, a daemon marked down is tried again by a PING
// on a connection of its own rather than by a live message: the message
// that takes the due mark (pool.h) connects, sends "PING SPAMC/1.2" and
// an empty line, and reads one line by `by`.  Only a status line of the
// form "SPAMD/<version> 0 PONG" counts; anything else, a close, or the
// deadline passing leaves the mark in place.  At most kMostPongBytes are
// read (ping_form.h, the form a host's own probe reads too); the caller
// closes the connection.
#pragma once

#include "connection.h"
#include "mtahost.h"

namespace mtacli {

bool answers_pong(Connection &connection, zel_deadline by);

} // namespace mtacli
