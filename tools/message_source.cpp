// message_source.cpp - reading inputs, splitting mbox files, and the wire
// form of a message.
#include "message_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "mtahost.hpp"

namespace bmicheck {
namespace {

// Turns inputs into jobs, and jobs into bytes in wire form. collect_jobs sorts each input into
// standard input, directory or file; a plain file becomes a job with just its path, while mbox
// content is read at once and cut into views that share one buffer. load_message later supplies
// the raw bytes of either kind and runs input_problem on them, and to_wire then builds the copy
// with CR LF line ends and finds where the header stops. Failures travel as text in the job's
// problem, so one bad input does not stop the others.
constexpr std::string_view kFromLine = "From ";
// Control characters in a share above this of the first bytes make a file
// "binary": mail is text, even 8-bit mail.
constexpr std::size_t kSniffBytes = 4096;
constexpr std::size_t kControlPercentLimit = 10;

std::string errno_text(int error) { return std::strerror(error); }

// One read, tried again when a signal interrupts it: the count (0 at the
// end) or -1 with errno set.
ssize_t read_some(int fd, char *out, std::size_t size)
{
    for (;;) {
        const ssize_t got = read(fd, out, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// Appends what `fd` holds to `out` until its end or until `out` holds
// `limit` bytes; 0 or the errno of the failed read.
int read_up_to(int fd, std::string &out, std::size_t limit)
{
    char chunk[65536];
    while (out.size() < limit) {
        // The size asked for shrinks to what is left of the limit, so `out` cannot grow past it,
        // and bytes after it stay unread in the descriptor.
        const ssize_t got = read_some(fd, chunk, std::min(sizeof chunk, limit - out.size()));
        if (got == 0)
            return 0;
        if (got < 0)
            return errno;
        out.append(chunk, static_cast<std::size_t>(got));
    }
    return 0;
}

// npos is the largest size_t, so in practice the read ends at the end of the file. Bytes already
// in `out` are kept.
int read_all(int fd, std::string &out) { return read_up_to(fd, out, std::string::npos); }

// The job takes the input's place in the list, and load_message hands its problem on without
// opening anything.
MessageJob failed_job(std::string name, std::string problem)
{
    MessageJob job;
    job.name = std::move(name);
    job.problem = std::move(problem);
    return job;
}

// Jobs for bytes already in memory: one per mbox message, or one.
void add_read_jobs(const std::string &name, std::shared_ptr<const std::string> storage, std::vector<MessageJob> &jobs)
{
    std::string_view bytes(*storage);
    if (!looks_like_mbox(bytes)) {
        MessageJob job;
        job.name = name;
        // Moving the pointer does not move the string it owns, so the view taken above still
        // points at the right bytes.
        job.storage = std::move(storage);
        job.bytes = bytes;
        jobs.push_back(std::move(job));
        return;
    }
    std::vector<std::string_view> parts = split_mbox(bytes);
    for (std::size_t i = 0; i < parts.size(); i++) {
        MessageJob job;
        job.name = name + "#" + std::to_string(i + 1);
        // Each job holds a share of the one buffer, so the file's bytes live until the last of its
        // messages is gone.
        job.storage = storage;
        job.bytes = parts[i];
        job.from_mbox = true;
        jobs.push_back(std::move(job));
    }
}

void add_file(const std::string &path, std::vector<MessageJob> &jobs)
{
    mtahost::Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        jobs.push_back(failed_job(path, "cannot open: " + errno_text(errno)));
        return;
    }
    // Only enough to tell an mbox; a message file is read when its turn comes.
    auto content = std::make_shared<std::string>();
    if (int error = read_up_to(fd.get(), *content, kFromLine.size()); error != 0) {
        jobs.push_back(failed_job(path, "cannot read: " + errno_text(error)));
        return;
    }
    if (!looks_like_mbox(*content)) {
        MessageJob job;
        job.name = path;
        // `bytes` stays empty here; a path that is set is what makes load_message open and read
        // the file.
        job.path = path;
        jobs.push_back(std::move(job));
        return;
    }
    // Goes on from the offset where the first read stopped, so `content` ends up as those five
    // bytes followed by the rest of the file.
    if (int error = read_all(fd.get(), *content); error != 0) {
        jobs.push_back(failed_job(path, "cannot read: " + errno_text(error)));
        return;
    }
    add_read_jobs(path, std::move(content), jobs);
}

// The regular files of a directory that are not hidden, sorted by name.
std::vector<std::string> message_files(const std::string &path, std::error_code &error)
{
    std::vector<std::string> files;
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        std::string file_name = it->path().filename().string();
        // Kept apart from `error`: an entry whose type cannot be read is skipped, whereas a
        // failure of the walk itself ends the loop and is seen by the caller.
        std::error_code type_error;
        if (!file_name.starts_with(".") && it->is_regular_file(type_error))
            files.push_back(it->path().string());
    }
    // Directory iteration has no defined order; sorting makes the jobs come out the same on each
    // run.
    std::sort(files.begin(), files.end());
    return files;
}

// A Maildir folder: its "cur" and "new" subdirectories are there.
bool is_maildir(const std::string &path)
{
    std::error_code error;
    return std::filesystem::is_directory(path + "/cur", error) && std::filesystem::is_directory(path + "/new", error);
}

// Every message of a Maildir folder: those in "new" first (not yet seen
// by a mail reader), then those in "cur"; "tmp" holds deliveries still
// being written and is left alone.
void add_maildir(const std::string &path, std::vector<MessageJob> &jobs)
{
    // Failure jobs count as well, so a folder with an unreadable part is not also reported as
    // having no messages.
    const std::size_t before = jobs.size();
    for (const char *part : {"/new", "/cur"}) {
        std::error_code error;
        const std::vector<std::string> files = message_files(path + part, error);
        if (error) {
            jobs.push_back(failed_job(path + part, "cannot read the directory: " + error.message()));
            continue;
        }
        for (const std::string &file : files)
            add_file(file, jobs);
    }
    if (jobs.size() == before)
        jobs.push_back(failed_job(path, "is a Maildir folder without messages"));
}

void add_directory(const std::string &path, std::vector<MessageJob> &jobs)
{
    // Has to come first: messages of a Maildir sit one level down, where the plain listing below
    // does not look.
    if (is_maildir(path)) {
        add_maildir(path, jobs);
        return;
    }
    std::error_code error;
    const std::vector<std::string> files = message_files(path, error);
    if (error) {
        jobs.push_back(failed_job(path, "cannot read the directory: " + error.message()));
        return;
    }
    if (files.empty()) {
        jobs.push_back(failed_job(path, "is a directory without message files"));
        return;
    }
    for (const std::string &file : files)
        add_file(file, jobs);
}

bool is_control(unsigned char c)
{
    // These occur in text, ESC (0x1b) for instance in ISO-2022-JP mail. The parameter is unsigned
    // so that bytes from 0x80 up are not taken for negative values below 0x20.
    if (c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0x1b)
        return false;
    return c < 0x20 || c == 0x7f;
}

// Removes the empty line an mbox writer puts before the next From_ line.
std::string_view without_separator(std::string_view part)
{
    // Takes off one line end of the two, so "text\n\n" becomes "text\n" and the last line stays
    // complete.
    if (part.ends_with("\r\n\r\n"))
        part.remove_suffix(2);
    else if (part.ends_with("\n\n"))
        part.remove_suffix(1);
    return part;
}

// ">From ", ">>From " ...: a quoted From_ line of an mbox.
bool is_quoted_from(std::string_view rest)
{
    // Position 0 means there is no '>' at all, and npos means nothing but '>' follows; neither is
    // a quoted line.
    std::size_t quotes = rest.find_first_not_of('>');
    return quotes != 0 && quotes != std::string_view::npos && rest.substr(quotes).starts_with(kFromLine);
}

} // namespace

std::vector<MessageJob> collect_jobs(const std::vector<std::string> &inputs)
{
    std::vector<MessageJob> jobs;
    for (const std::string &input : inputs) {
        if (input == "-") {
            auto content = std::make_shared<std::string>();
            if (int error = read_all(STDIN_FILENO, *content); error != 0)
                jobs.push_back(failed_job("(stdin)", "cannot read: " + errno_text(error)));
            else
                add_read_jobs("(stdin)", std::move(content), jobs);
            continue;
        }
        struct stat info {};
        if (stat(input.c_str(), &info) != 0)
            jobs.push_back(failed_job(input, "cannot open: " + errno_text(errno)));
        else if (S_ISDIR(info.st_mode))
            add_directory(input, jobs);
        else
            add_file(input, jobs);
    }
    return jobs;
}

LoadedMessage load_message(const MessageJob &job)
{
    LoadedMessage loaded;
    if (!job.problem.empty()) {
        loaded.problem = job.problem;
        return loaded;
    }
    if (!job.path.empty()) {
        mtahost::Descriptor fd(open(job.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            loaded.problem = "cannot open: " + errno_text(errno);
            return loaded;
        }
        if (int error = read_all(fd.get(), loaded.owned); error != 0) {
            loaded.problem = "cannot read: " + errno_text(error);
            // Drops what was read before the error, so a partial message is not kept.
            loaded.owned.clear();
            return loaded;
        }
        loaded.raw = loaded.owned;
    } else {
        loaded.raw = job.bytes;
    }
    // Bytes from a file and bytes from memory pass the same check, and `raw` is emptied when it
    // fails.
    loaded.problem = input_problem(loaded.raw);
    if (!loaded.problem.empty())
        loaded.raw = {};
    return loaded;
}

std::string input_problem(std::string_view raw)
{
    if (raw.empty())
        return "is empty";
    if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return "holds only blank lines";
    // The search covers the whole input, unlike the control character count below, which looks at
    // the first bytes.
    if (std::size_t nul = raw.find('\0'); nul != std::string_view::npos)
        return "looks binary (a NUL byte at offset " + std::to_string(nul) + "), not a mail message";
    std::string_view start = raw.substr(0, kSniffBytes);
    std::size_t controls = static_cast<std::size_t>(
        std::count_if(start.begin(), start.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }));
    // Compared in whole numbers, without division: of 4096 bytes, 409 controls pass (40900 against
    // 40960) and 410 do not (41000). A shorter input is measured against its own length.
    if (controls * 100 > start.size() * kControlPercentLimit)
        return "looks binary (" + std::to_string(controls) + " of the first " + std::to_string(start.size()) +
               " bytes are control characters), not a mail message";
    return {};
}

bool looks_like_mbox(std::string_view bytes) { return bytes.starts_with(kFromLine); }

std::vector<std::string_view> split_mbox(std::string_view file)
{
    std::vector<std::string_view> parts;
    std::size_t part_start = 0;
    bool in_part = !looks_like_mbox(file); // text before a first From_ line is kept, not lost
    std::size_t line_start = 0;
    while (line_start < file.size()) {
        std::size_t line_feed = file.find('\n', line_start);
        std::size_t next_line = line_feed == std::string_view::npos ? file.size() : line_feed + 1;
        // A From_ line closes the part before it and opens the next one behind itself. "From a\nX:
        // 1\n\nFrom b\nY: 2\n" gives "X: 1\n" and "Y: 2\n".
        if (file.substr(line_start).starts_with(kFromLine)) {
            if (in_part)
                parts.push_back(without_separator(file.substr(part_start, line_start - part_start)));
            part_start = next_line;
            in_part = true;
        }
        line_start = next_line;
    }
    if (in_part)
        parts.push_back(without_separator(file.substr(part_start)));
    return parts;
}

WireMessage to_wire(std::string_view raw, bool unquote_from)
{
    WireMessage wire;
    // Room for an added CR about every 32 bytes and for a final line end; text with shorter lines
    // just makes the string grow.
    wire.bytes.reserve(raw.size() + raw.size() / 32 + 2);
    std::size_t line_start = 0;
    while (line_start < raw.size()) {
        // Steps over a single '>', so ">>From " is copied as ">From ".
        if (unquote_from && is_quoted_from(raw.substr(line_start)))
            line_start++;
        std::size_t line_feed = raw.find('\n', line_start);
        std::size_t line_end = line_feed == std::string_view::npos ? raw.size() : line_feed;
        std::string_view line = raw.substr(line_start, line_end - line_start);
        wire.bytes.append(line);
        // A line that came with CR LF still has its CR in `line` and needs just the LF. A last
        // line without a line end gets none here.
        if (line_feed != std::string_view::npos)
            wire.bytes.append(line.ends_with('\r') ? "\n" : "\r\n");
        line_start = line_end + 1;
    }

    // Taken after the loop, because appending may move the string's memory and leave an earlier
    // view dangling.
    std::string_view bytes(wire.bytes);
    // The message opens with the empty line, so there is no header and the body starts right after
    // these two bytes.
    if (bytes.starts_with("\r\n")) {
        wire.header_length = 0;
        wire.body_offset = 2;
    } else if (std::size_t blank = bytes.find("\r\n\r\n"); blank != std::string_view::npos) {
        // The first CR LF found ends the last header line and the second is the empty line. In "A:
        // 1\r\n\r\nhi" the match is at 4, so the header is 6 bytes long and the body starts at 8.
        wire.header_length = blank + 2;
        wire.body_offset = blank + 4;
    } else {
        if (!bytes.ends_with("\r\n"))
            wire.bytes.append("\r\n");
        // Measured after the append, so the added line end belongs to the header; an offset equal
        // to the size gives an empty body.
        wire.header_length = wire.bytes.size();
        wire.body_offset = wire.bytes.size();
    }
    return wire;
}

} // namespace bmicheck
