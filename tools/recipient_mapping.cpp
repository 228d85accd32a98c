// recipient_mapping.cpp - the map file read as the plug-in reads it, with
// every mistake kept.
#include "recipient_mapping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "mtahost.hpp"
#include "terminal_text.h"
#include "user_map_format.h"

namespace bmicheck {
namespace {

// The file's bytes, refused as the plug-in refuses them: not a regular
// file (a FIFO must not hold the check), or larger than the bound.
std::optional<std::string> map_bytes(const std::string &path, std::string *why)
{
    // O_NONBLOCK makes the open of a FIFO without a writer return at once, so that the type test
    // below gets to refuse it.
    const mtahost::Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.is_open()) {
        *why = std::string("cannot be opened: ") + std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    // The open descriptor is examined, not the path, so the type and size belong to the file that
    // is then read, even if the path is replaced meanwhile.
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *why = "is not a regular file";
        return std::nullopt;
    }
    // The size is tested before the buffer is allocated. A file of exactly the bound is accepted.
    if (static_cast<unsigned long long>(status.st_size) > mtacli::kMostUserMapBytes) {
        *why = "is larger than 16 MiB";
        return std::nullopt;
    }
    // The size seen by fstat is the most that is read, even if the file grows. An empty file skips
    // the loop and returns an empty string, which the caller tells apart from nullopt.
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::string("cannot be read: ") + std::strerror(errno);
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    // If the file shrank after fstat, read returns 0 early. This cuts off the zero bytes that were
    // never filled.
    bytes.resize(got);
    return bytes;
}

std::string described(const mtacli::UserMapProblem &problem)
{
    char text[160];
    mtacli::describe_user_map_problem(problem, text, sizeof text);
    return text;
}

// On failure map_read stays false, entries stays 0 and map_unreadable holds the phrase that
// form_phrase prints after "it".
void read_map(RecipientMapping &mapping)
{
    const std::optional<std::string> bytes = map_bytes(mapping.map_file, &mapping.map_unreadable);
    if (!bytes)
        return;
    mapping.map_read = true;
    std::vector<mtacli::UserMapEntry> entries;
    // The same callback serves reading and sorting. It answers true so that the work goes on past
    // a mistake and later ones are collected too.
    auto keep = [&](const mtacli::UserMapProblem &problem) {
        mapping.mistakes.push_back({problem.line, described(problem)});
        return true;
    };
    mtacli::read_user_map(
        *bytes,
        [&](const mtacli::UserMapEntry &entry) {
            entries.push_back(entry);
            return true;
        },
        keep);
    // Sorting can report mistakes of its own, which land behind those of the reading whatever
    // their line.
    mtacli::sort_user_map(entries, keep);
    mapping.entries = static_cast<int>(entries.size());
    std::stable_sort(mapping.mistakes.begin(), mapping.mistakes.end(),
                     [](const MapMistake &a, const MapMistake &b) { return a.line < b.line; });
}

std::string form_phrase(const RecipientMapping &mapping)
{
    switch (mapping.form) {
    case mtacli::RecipientUserForm::none:
        return "USERNAME for every recipient";
    case mtacli::RecipientUserForm::address:
        return "each recipient's whole address (USER_BY_RECIPIENT=address)";
    case mtacli::RecipientUserForm::local_part:
        return "each recipient's local part (USER_BY_RECIPIENT=local_part)";
    case mtacli::RecipientUserForm::domain:
        return "each recipient's domain (USER_BY_RECIPIENT=domain)";
    // This form needs the result of reading the file, so it leaves the switch and is worded below.
    case mtacli::RecipientUserForm::map:
        break;
    case mtacli::RecipientUserForm::unknown:
        return "none: USER_BY_RECIPIENT=" + mapping.form_text + " is no form the plug-in knows";
    }
    // Tested before map_read, because without a file name read_map never ran and there is no
    // reason to print.
    if (mapping.map_file.empty())
        return "none: USER_BY_RECIPIENT=map, but USER_MAP_FILE is not set";
    std::string text = "what the map " + mapping.map_file + " names (USER_BY_RECIPIENT=map): ";
    if (!mapping.map_read)
        return text + "it " + mapping.map_unreadable;
    // Two entries and one mistake give "2 entries, 1 mistake:". The colon leads into the lines
    // that format_recipient_mapping adds.
    text += std::to_string(mapping.entries) + (mapping.entries == 1 ? " entry" : " entries");
    if (!mapping.mistakes.empty())
        text += ", " + std::to_string(mapping.mistakes.size()) +
                (mapping.mistakes.size() == 1 ? " mistake:" : " mistakes:");
    return text;
}

} // namespace

RecipientMapping review_recipient_mapping(const hostkit::OptionsFile &file)
{
    RecipientMapping mapping;
    mapping.form_text = file.text("USER_BY_RECIPIENT");
    mapping.form = mtacli::recipient_user_form(mapping.form_text);
    // For the other forms USER_MAP_FILE is not looked up, and the map fields keep their defaults.
    if (mapping.form != mtacli::RecipientUserForm::map)
        return mapping;
    mapping.map_file = file.text("USER_MAP_FILE");
    if (!mapping.map_file.empty())
        read_map(mapping);
    return mapping;
}

std::string format_recipient_mapping(const RecipientMapping &mapping)
{
    // The phrase can carry option text and a path, so it is made fit for a terminal as a whole.
    // The line feed is added afterwards, outside that conversion.
    std::string out = "Recipient users: " + hostkit::terminal_safe(form_phrase(mapping)) + "\n";
    for (const MapMistake &mistake : mapping.mistakes)
        out += "  map line " + std::to_string(mistake.line) + ": " + hostkit::terminal_safe(mistake.text) + "\n";
    return out;
}

} // namespace bmicheck
