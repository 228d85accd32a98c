// answer.h - reading the answers to a check and to a TELL request.
//
// Internal to the plug-in; bmiTellMessage (tell.cpp) is its caller.  The
// check's answer is read by bmiEndMessage in the same file, by the same
// steps: the status line, the deadline, the wait for the daemon's close.
#pragma once

#include "bmi_spamassassin.h"
#include "records.h"

namespace mtacli {

// Read spamd's answer to the TELL request bmiTellMessage has sent over the
// message's open connection, by the message's deadline, and close the
// connection on every path.  0 with `*changed` true when a "DidSet:" line
// (for `what` spam or ham) or a "DidRemove:" line (forget) names "local".
// A status code other than 0 fails with spamd's status line, escaped, as
// the message's text; an answer that cannot be read, or that ends before
// the empty line closing its header, fails with a fixed text.  Both return
// BMI_E_EXCHANGE.
BmiError read_tell_answer(BmiMessage &message, BmiTellClass what, bool *changed);

// bmiEndMessage's reading of one check's answer: spamd's answer over the
// open connection of `verdict` (the message itself, or one of its further
// verdicts) becomes its verdict line, by its deadline; the connection is
// closed on every path, and a failure's text goes to the message.
BmiError read_check_answer(BmiMessage &message, BmiMessage &verdict);

} // namespace mtacli
