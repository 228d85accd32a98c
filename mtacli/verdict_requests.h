// verdict_requests.h - one request a verdict, side by side: bmiEndBody's
// sending and bmiEndMessage's reading for a message whose recipients
// make several groups (user_groups.h).
//
// A message of one group (the message alone, as without
// USER_BY_RECIPIENT) takes the one request of submit.h and the one answer
// of answer.h, unchanged: the same bytes and the same log.
//
// With several groups every request is sent before any answer is read,
// so the daemons work on them at once:
//  - the connects, one group after the other, each group starting at the
//    next daemon of the pool in turn and failing over as one request does
//    (SOCKS and TLS handshakes included), all within one connect phase of
//    CONNECT_TIMEOUT;
//  - then one deadline, TIMEOUT from the end of the last connect, for
//    every request and every whole answer; the requests go out in group
//    order (a request is small next to a daemon's work on it);
//  - bmiEndMessage reads the answers in group order, each into its
//    verdict, by that one deadline: reading one after the other costs no
//    more than the slowest daemon, since all are at work by then.
// The first failure of any group fails the message with that step's code
// and fixed text, as for one request, and a line at debug level 1 names
// the group's user; every connection of the message is closed on that
// path, and after the last answer.  No thread is started: the sockets are
// non-blocking and every wait is bounded by the message's deadlines.
#pragma once

#include "bmi_spamassassin.h"
#include "records.h"

namespace mtacli {

// bmiEndBody's requests, the groups made.  0 with every connection open in
// its verdict; otherwise every connection is closed and the text stands in
// the message's `error_message`.
BmiError send_verdict_requests(BmiMessage &message);

// bmiEndMessage's answers, each into its verdict line.  0 when every
// answer was read; every connection is closed either way.
BmiError read_verdict_answers(BmiMessage &message);

} // namespace mtacli
