// daemon_notes.h - which spamd daemons one message's check tried, read
// from the plug-in's debug lines.
//
// The plug-in says which daemon a message went to only in its debug log,
// which bmimilter reads through the host's sink: every line is handed to
// note_debug_line, and a DaemonNotesScope routes the lines written on its
// own thread to its notes while it lives.  The plug-in writes a message's
// lines on the thread that calls it, so notes never mix messages.  What
// the lines say depends on the options file:
//
//   "Failing over from spamd server ADDR:PORT: connect failed: REASON"
//       HOST as a list, at every debug level: a daemon that did not answer
//   "Connecting to spamd server ADDR:PORT"
//       HOST as a list, DEBUG above 0: the daemon about to be tried
//   "Error connecting socket: REASON"
//       DEBUG above 0: the last connect's reason, when every one failed
//
// A single HOST names no daemon in its lines; bmimilter knows that one
// from the options file (ServedSystem::single_daemon).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bmimilter {

struct DaemonNotes {
    std::string connecting;          // the daemon last tried, while no failure followed it
    std::vector<std::string> failed; // "192.0.2.7:783 (Connection refused)", in the order tried
    std::string last_reason;         // the system's text of the connect that ended the round
};

// Reads one debug line (its text, without timestamp) into `*notes`;
// lines of no concern are ignored.
void note_debug_line(std::string_view line, DaemonNotes *notes);

// Hands `line` to the notes of the DaemonNotesScope on this thread, if any.
// Called by the debug log's sink; never throws.
void note_debug_line_on_this_thread(std::string_view line);

// While it lives, the lines this thread writes go to `*notes`.  Scopes do
// not nest.
class DaemonNotesScope {
public:
    explicit DaemonNotesScope(DaemonNotes *notes);
    ~DaemonNotesScope();
    DaemonNotesScope(const DaemonNotesScope &) = delete;
    DaemonNotesScope &operator=(const DaemonNotesScope &) = delete;
};

// What the report says of the daemons for a message whose check ended.
struct DaemonReport {
    std::string answered; // "127.0.0.1:783"; empty when not known
    std::string tried;    // for a failed connect: "127.0.0.1:1 (Connection refused), ..."; empty otherwise
};

// `connected`: the plug-in got past its connect (the check succeeded, or
// failed later than the connect); `single_daemon`: HOST's daemon when HOST
// is not a list, empty otherwise.
DaemonReport report_daemons(const DaemonNotes &notes, bool connected, const std::string &single_daemon);

} // namespace bmimilter
