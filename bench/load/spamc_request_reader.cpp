// spamc_request_reader.cpp - the header collected to its empty line, then
// the body counted down.
#include "spamc_request_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace load {
namespace {

constexpr std::string_view kEndOfHeader = "\r\n\r\n";
constexpr std::string_view kLengthName = "content-length:";

bool starts_with_name(std::string_view line, std::string_view name)
{
    if (line.size() < name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); i++)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return false;
    return true;
}

// The text without the blanks around it.
std::string_view value_of(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    return first == std::string_view::npos ? std::string_view()
                                           : text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

SpamcRequestReader::State SpamcRequestReader::take(std::string_view bytes)
{
    if (state_ != State::reading)
        return state_;
    if (!header_done_) {
        // Keep up to what the header may hold and three bytes more, so an
        // empty line that straddles two reads is still found.
        const std::size_t room = kMostHeader + kEndOfHeader.size() - header_.size();
        const std::size_t searched_from = header_.size() < 3 ? 0 : header_.size() - 3;
        header_.append(bytes.substr(0, room));
        const std::size_t end = header_.find(kEndOfHeader, searched_from);
        if (end == std::string::npos)
            return state_ = header_.size() > kMostHeader ? State::malformed : State::reading;
        const std::size_t body_start = end + kEndOfHeader.size();
        // What followed the empty line in this read is the body's start.
        const std::size_t consumed_before = header_.size() - std::min(bytes.size(), room);
        bytes.remove_prefix(body_start - consumed_before);
        header_.resize(end + 2); // every line ends in CRLF
        header_done_ = true;
        if (read_header() != State::reading)
            return state_;
    }
    body_left_ -= std::min(body_left_, bytes.size());
    if (has_length_ && body_left_ == 0)
        state_ = State::complete;
    return state_;
}

SpamcRequestReader::State SpamcRequestReader::read_header()
{
    const std::string_view header = header_;
    symbols_ = header.starts_with("SYMBOLS ");
    for (std::size_t at = header.find("\r\n") + 2; at < header.size();) {
        const std::size_t end = header.find("\r\n", at);
        const std::string_view line = header.substr(at, end - at);
        at = end + 2;
        if (!starts_with_name(line, kLengthName))
            continue;
        const std::string_view value = value_of(line.substr(kLengthName.size()));
        const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), body_left_);
        if (value.empty() || error != std::errc() || stop != value.data() + value.size())
            return state_ = State::malformed;
        has_length_ = true;
    }
    return state_;
}

SpamcRequestReader::State SpamcRequestReader::end_of_input()
{
    if (state_ == State::reading)
        state_ = header_done_ && !has_length_ ? State::complete : State::cut_short;
    return state_;
}

} // namespace load
