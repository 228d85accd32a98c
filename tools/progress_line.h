// progress_line.h - a one-line progress display on standard error, for
// long batches on a terminal: count, rate, and spam, ham and failed so far
// (learned, already known and failed, for --learn).
//
// It is redrawn in place with a carriage return at most four times a
// second, appears only once a batch has run for half a second (short runs
// stay clean), and does nothing at all when disabled (standard error is
// not a terminal).
#pragma once

#include <chrono>
#include <cstddef>

#include "report.h"

namespace bmicheck {

class ProgressLine {
public:
    enum class Counts { verdicts, learning };
    ProgressLine(bool enabled, std::size_t total, Counts counts = Counts::verdicts)
        : enabled_(enabled), total_(total), counts_(counts)
    {
    }
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    void update(const Tally &tally, Duration elapsed);
    // Wipes the line, before other output on the terminal.
    void clear();

private:
    bool enabled_;
    std::size_t total_;
    Counts counts_;
    std::size_t drawn_width_ = 0;
    Duration last_draw_{}; // zero until the first draw
};

} // namespace bmicheck
