// message_source.h - turns the command line's inputs into messages as a
// mail server would hand them to a plug-in.
//
// Inputs: a message file (RFC 5322, LF or CR LF line ends), "-" for
// standard input, a directory (its regular files, sorted by name, hidden
// files skipped, not recursive), a Maildir folder (a directory with "cur"
// and "new": the files of "new", then those of "cur", each sorted by name;
// "tmp" is skipped) or an mbox file, recognised by a first
// line that starts with "From ".  In an mbox every line that starts with
// "From " begins a message; that line is dropped, one empty line before it
// (the separator mbox writers add) is dropped too, and ">From " quoting is
// undone by one '>' (mboxrd), so ">>From " becomes ">From ".
//
// On the way to the plug-in every bare LF becomes CR LF, as on the SMTP
// wire; CR LF stays, a lone CR stays, every other byte is kept.  The
// header is everything before the first empty line and ends in its last
// line's CR LF: the empty line itself is not part of it, because
// bmiEndHeaders adds that CR LF.  A message with no empty line is all
// header (a missing final line end is added) and has an empty body.
//
// An input that cannot be checked (missing, unreadable, empty, binary) is
// still a job, carrying the reason in `problem`; nothing here throws for
// bad input.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bmicheck {

struct MessageJob {
    std::string name;                           // the file, "file#N" for the N-th message of an mbox, "(stdin)"
    std::string path;                           // a message file still to be read; empty when `bytes` holds it
    std::shared_ptr<const std::string> storage; // keeps `bytes` alive
    std::string_view bytes;                     // the raw message, when already read
    bool from_mbox = false;                     // ">From " quoting to undo
    std::string problem;                        // why it cannot be checked; empty when fine
};

// The jobs for every input, in order.  Only mbox files and standard input
// are read here; plain message files are read by `load_message`, so a long
// batch does not hold every file in memory at once.
std::vector<MessageJob> collect_jobs(const std::vector<std::string> &inputs);

// The raw bytes of a job, reading its file when needed.  `problem` is set
// when there is nothing to check; `raw` then is empty.
struct LoadedMessage {
    std::string owned;
    std::string_view raw;
    std::string problem;
};
LoadedMessage load_message(const MessageJob &job);

// Why `raw` is not a message to check ("empty", "binary ..."), or empty.
std::string input_problem(std::string_view raw);

// True when `bytes` starts with an mbox From_ line.
bool looks_like_mbox(std::string_view bytes);

// The messages of an mbox file: From_ lines and separator lines removed,
// quoting still in place (see `to_wire`).
std::vector<std::string_view> split_mbox(std::string_view file);

// A message as the plug-in receives it: `header()` for the
// bmiAccumulateHeaders calls, `body()` for bmiAccumulateBody.
struct WireMessage {
    std::string bytes;
    std::size_t header_length = 0;
    std::size_t body_offset = 0;

    std::string_view header() const { return std::string_view(bytes).substr(0, header_length); }
    std::string_view body() const { return std::string_view(bytes).substr(body_offset); }
};

// Normalise line ends, undo ">From " quoting when `unquote_from`, and
// find the end of the header.
WireMessage to_wire(std::string_view raw, bool unquote_from);

} // namespace bmicheck
