// message_file.cpp - mkstemp and the wire form of a message file.
#include "message_file.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace compare {

// Keeps a message in a temporary file while its owner lives, and splits a message file into header
// and body. The constructor needs only mkstemp's unique name, so it closes the descriptor and
// writes through a stream. path_ stays set only after a good flush, and the destructor goes by it.
MessageFile::MessageFile(const std::string &bytes)
{
    char name[] = "/tmp/mtacli_compare_message.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return;
    close(fd);
    path_ = name;
    std::ofstream out(path_, std::ios::binary);
    out << bytes;
    if (!out.flush()) {
        unlink(path_.c_str());
        path_.clear();
    }
}

MessageFile::~MessageFile()
{
    if (!path_.empty())
        unlink(path_.c_str());
}

std::optional<load::HostMessage> read_message(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string wire;
    wire.reserve(raw.size() + raw.size() / 32);
    for (std::size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r'))
            wire += '\r';
        wire += raw[i];
    }
    load::HostMessage message;
    // "A: b\n\nhi" becomes "A: b\r\n\r\nhi" with blank at 4: the header is the first 6 bytes, its
    // own CR LF included, and the body starts at 8.
    const std::size_t blank = wire.starts_with("\r\n") ? 0 : wire.find("\r\n\r\n");
    if (blank == std::string::npos) {
        message.header = wire;
    } else if (blank == 0) {
        message.body = wire.substr(2);
    } else {
        message.header = wire.substr(0, blank + 2);
        message.body = wire.substr(blank + 4);
    }
    return message;
}

} // namespace compare
