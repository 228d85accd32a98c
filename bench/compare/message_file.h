// message_file.h - messages as spamc reads them: a file per message, and
// message files read the way bmicheck reads them.
//
// MessageFile writes the bytes to /tmp and removes the file when its owner
// goes; a file that could not be written has an empty path().
// read_message() gives a file's message as a mail server hands it over:
// every bare LF made CR LF, the header up to the first empty line (without
// it), the rest the body; a file with no empty line is all header.
#pragma once

#include <optional>
#include <string>

#include "host_message.h"

namespace compare {

class MessageFile {
public:
    explicit MessageFile(const std::string &bytes);
    ~MessageFile();
    MessageFile(const MessageFile &) = delete;
    MessageFile &operator=(const MessageFile &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::optional<load::HostMessage> read_message(const std::string &path);

} // namespace compare
