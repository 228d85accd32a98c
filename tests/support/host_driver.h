// host_driver.h - one message through the plug-in exactly as a mail server
// drives it, for end-to-end tests against real daemons.
//
// run_message() makes the message, feeds it through every call of the
// host's calling order (connection, envelope sender, each recipient, the
// header in pieces, the end of the header, the body in pieces, the end of
// the body, the end of the message), then reads the outcome the way a host
// does (the verdict walk, the destination, the default flag, the recipient
// walk, a copy of the verdict line) and frees the message.  It records
// every code and text on the way, so a test asserts what a host observes.
//
// The calls after a failed step are still made, as a host that checks
// nothing would make them (hostkit::AfterFailure::go_on); only a failed
// bmiInitMessage ends the run.
//
// It also times bmiEndBody and bmiEndMessage on the monotonic clock and
// follows the connection bmiEndBody opened by its file's identity, so a
// fault test can say how long the call that failed took and whether the
// call that should have closed the connection did.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bmi_spamassassin.h"
#include "plugin_loader.h"

namespace testing_support {

// What the host hands the plug-in for one message.
struct HostMessage {
    std::string client_address = "127.0.0.1";
    std::string envelope_from = "sender@example.invalid";
    std::vector<std::string> recipients{"recipient@example.invalid"};
    std::string header;            // the header lines with their line ends, without the empty line
    std::string body;              // everything after the empty line
    std::size_t header_piece = 0;  // bytes per bmiAccumulateHeaders call; 0: one call
    std::size_t body_piece = 4096; // bytes per bmiAccumulateBody call; 0: one call
};

// A sample message of examples/messages/ (e.g. "gtube.eml") as a host hands
// it over: every bare LF made CR LF, as a message arrives over SMTP, then
// split at its first empty line (the header keeps the line end of its last
// line; a message without an empty line is all header).
HostMessage sample_message(std::string_view name);

// The bytes the plug-in submits for `message` when it fits the buffer:
// the header, the CR LF of bmiEndHeaders, the body.
std::string submitted_bytes(const HostMessage &message);

// Everything a host observes about one message.
struct HostRun {
    BmiError init_message = 0;
    BmiError process_connection = 0;
    BmiError process_from = 0;
    std::vector<BmiError> accumulate_to;
    BmiError end_to = 0;
    std::vector<BmiError> accumulate_headers;
    BmiError end_headers = 0;
    std::vector<BmiError> accumulate_body;
    BmiError end_body = 0;
    std::string end_body_error; // the message's failure text right after bmiEndBody
    BmiError end_message = 0;
    std::string end_message_error; // ... and right after bmiEndMessage
    double end_body_seconds = 0;   // how long each of the two calls took
    double end_message_seconds = 0;
    bool connection_opened = false;    // bmiEndBody left a connection open
    bool connection_left_open = false; // ... and bmiEndMessage did not close it

    BmiError first_verdict = 0;
    bool first_verdict_is_message = false;
    BmiError next_verdict = 0;
    bool next_verdict_is_null = false;
    std::optional<std::string> destination; // nullopt: the plug-in returned null
    BmiBool destination_is_default = BMI_FALSE;
    BmiError verdict_error = 0;
    std::vector<std::string> recipients; // in the order the walk yields them
    BmiError create_str = 0;
    std::optional<std::string> verdict_line; // the copy; nullopt when none was handed out
    BmiError free_message = 0;

    // True when every call up to the verdict succeeded.
    bool exchange_succeeded() const;
    // The codes and texts on one line, for failure messages.
    std::string summary() const;
};

HostRun run_message(BmiSystem *system, const HostMessage &message);

// The plug-in this program links, as the table of calls the host kit's
// calling order takes (calling_order.h).
const hostkit::PluginCalls &linked_calls();

// One message through every call up to the answer, succeeding; nothing
// else is looked at, so that threads share nothing but the system
// (run_message follows each connection's descriptor, which other threads
// reuse).
bool exchange_succeeds(BmiSystem *system);
// `threads` threads make `each` such exchanges at once; how many succeed.
int exchanges_on_threads(BmiSystem *system, int threads, int each);

} // namespace testing_support
