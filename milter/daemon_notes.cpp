// daemon_notes.cpp - the plug-in's connect lines read back.
#include "daemon_notes.h"

namespace bmimilter {
namespace {

// Picks daemon addresses and failure reasons out of debug lines by their fixed openings and sums
// them up for a report. A DaemonNotesScope sets this thread's t_notes,
// note_debug_line_on_this_thread() passes lines on to it, and report_daemons() reads the notes
// once the check has ended. The notes must outlive the scope, which keeps only a pointer.
constexpr std::string_view kFailingOver = "Failing over from spamd server ";
constexpr std::string_view kConnectFailed = ": connect failed: ";
constexpr std::string_view kConnecting = "Connecting to spamd server ";
constexpr std::string_view kErrorConnecting = "Error connecting socket: ";

thread_local DaemonNotes *t_notes = nullptr;

std::string joined(const std::vector<std::string> &parts)
{
    std::string text;
    for (const std::string &part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

} // namespace

void note_debug_line(std::string_view line, DaemonNotes *notes)
{
    if (line.starts_with(kFailingOver)) {
        line.remove_prefix(kFailingOver.size());
        // The address comes first and holds no ": " ("[::1]:783", a path).
        const std::size_t split = line.find(kConnectFailed);
        if (split == std::string_view::npos)
            return;
        notes->failed.push_back(std::string(line.substr(0, split)) + " (" +
                                std::string(line.substr(split + kConnectFailed.size())) + ")");
        // A daemon that failed must not be reported later as the one that answered.
        notes->connecting.clear();
    } else if (line.starts_with(kConnecting)) {
        notes->connecting = line.substr(kConnecting.size());
    } else if (line.starts_with(kErrorConnecting)) {
        notes->last_reason = line.substr(kErrorConnecting.size());
        notes->connecting.clear();
    }
}

void note_debug_line_on_this_thread(std::string_view line)
{
    if (t_notes == nullptr)
        return;
    try {
        note_debug_line(line, t_notes);
    } catch (...) {
        // Without memory the report names fewer daemons; nothing else happens.
    }
}

DaemonNotesScope::DaemonNotesScope(DaemonNotes *notes) { t_notes = notes; }

// Sets null rather than an earlier pointer, so an inner scope would cut off the outer one's lines.
DaemonNotesScope::~DaemonNotesScope() { t_notes = nullptr; }

DaemonReport report_daemons(const DaemonNotes &notes, bool connected, const std::string &single_daemon)
{
    DaemonReport report;
    if (connected) {
        // Each failure clears connecting, so a name still there is the daemon that took the
        // connection.
        report.answered = !notes.connecting.empty() ? notes.connecting : single_daemon;
        return report;
    }
    // Failures noted by address win; last_reason names no daemon, so it is used only beside
    // single_daemon.
    if (!notes.failed.empty()) {
        report.tried = joined(notes.failed);
    } else if (!single_daemon.empty()) {
        report.tried = single_daemon;
        if (!notes.last_reason.empty())
            report.tried += " (" + notes.last_reason + ")";
    }
    return report;
}

} // namespace bmimilter
