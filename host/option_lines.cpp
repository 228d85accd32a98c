// option_lines.cpp - splitting an options file into lines.
//
// The file is read in chunks; a line that lies within one chunk is handed
// out in place, and only one that crosses chunks is gathered, so a line of
// any length costs one pass over its bytes.  Whether a CR is followed by an
// LF is settled at the next call, which is why a CR LF split across two
// chunks still counts as one line end.
#include "option_lines.h"

#include <algorithm>

namespace mtahost {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

} // namespace

// A stream whose position cannot be told (a pipe) is taken to be at its start.
OptionLines::OptionLines(std::FILE *stream)
    : stream_(stream), chunk_(kChunkBytes), at_file_start_(std::ftell(stream) <= 0)
{
}

bool OptionLines::refill()
{
    position_ = 0;
    end_ = std::fread(chunk_.data(), 1, chunk_.size(), stream_);
    return end_ > 0;
}

bool OptionLines::available() { return position_ < end_ || refill(); }

// fread fills the whole chunk unless the file ends first, so a mark that
// opens the file lies whole within the first chunk.
void OptionLines::skip_byte_order_mark()
{
    if (!available())
        return;
    const std::string_view start(chunk_.data() + position_, end_ - position_);
    if (start.starts_with(kByteOrderMark))
        position_ += kByteOrderMark.size();
}

bool OptionLines::next(std::string_view *line)
{
    if (at_file_start_) {
        at_file_start_ = false;
        skip_byte_order_mark();
    }
    if (lf_may_follow_) {
        lf_may_follow_ = false;
        if (available() && chunk_[position_] == '\n')
            position_++;
    }
    long_line_.clear();
    bool gathering = false;
    while (available()) {
        const char *begin = chunk_.data() + position_;
        const char *stop = chunk_.data() + end_;
        const char *found = std::find_if(begin, stop, is_line_end);
        if (found == stop) {
            long_line_.append(begin, stop);
            position_ = end_;
            gathering = true;
            continue;
        }
        position_ = static_cast<size_t>(found - chunk_.data()) + 1;
        lf_may_follow_ = *found == '\r';
        if (!gathering) {
            *line = std::string_view(begin, static_cast<size_t>(found - begin));
            return true;
        }
        long_line_.append(begin, found);
        *line = long_line_;
        return true;
    }
    if (!gathering)
        return false;
    *line = long_line_; // the last line, without a line end
    return true;
}

bool OptionLines::failed() const { return std::ferror(stream_) != 0; }

} // namespace mtahost
