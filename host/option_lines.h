// option_lines.h - the lines of an options file, as editors write them.
//
// A line ends at LF, at CR LF (one line end, not two) or at a lone CR (old
// Mac editors), and the last line may have no end at all.  A UTF-8
// byte-order mark is skipped when it opens the file, and only there:
// elsewhere its bytes are text like any other.  Every other byte, NUL
// included, is part of its line.
//
// Lines of any length are read whole; a line is handed out without its
// line end, as a view that stays valid until the next call.  Reading stops
// at the end of the file or at a read error (failed() tells them apart).
// Running out of memory for a long line throws std::bad_alloc.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace mtahost {

class OptionLines {
public:
    explicit OptionLines(std::FILE *stream);
    OptionLines(const OptionLines &) = delete;
    OptionLines &operator=(const OptionLines &) = delete;

    // The next line into *line; false when there is none.
    bool next(std::string_view *line);
    // True when reading stopped at an error rather than the end.
    bool failed() const;

private:
    // More bytes into the chunk; false at the end or an error.
    bool refill();
    bool available();
    void skip_byte_order_mark();

    std::FILE *stream_;
    std::vector<char> chunk_;
    size_t position_ = 0;   // next unread byte of chunk_
    size_t end_ = 0;        // end of the bytes read into chunk_
    std::string long_line_; // a line that crosses chunks is gathered here
    bool at_file_start_;
    bool lf_may_follow_ = false; // the last line ended in CR
};

} // namespace mtahost
