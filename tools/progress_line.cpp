// progress_line.cpp - drawing and wiping the progress line.
#include "progress_line.h"

#include <cstdio>
#include <string>

namespace bmicheck {
namespace {

// The period also counts from zero, so a batch that finishes in 400 ms never draws and leaves
// clear() nothing to wipe.
constexpr Duration kFirstDrawAfter = std::chrono::milliseconds(500);
constexpr Duration kRedrawEvery = std::chrono::milliseconds(250);
// So the first draw needs no flag: by then elapsed - 0 is past the period.
static_assert(kFirstDrawAfter >= kRedrawEvery);

} // namespace

void ProgressLine::update(const Tally &tally, Duration elapsed)
{
    // At least half a second has passed beyond this test, so the division by seconds below cannot
    // be by zero.
    if (!enabled_ || elapsed < kFirstDrawAfter)
        return;
    if (elapsed - last_draw_ < kRedrawEvery)
        return;
    double seconds = std::chrono::duration<double>(elapsed).count();
    char text[160];
    const double rate = static_cast<double>(tally.total()) / seconds;
    int width = counts_ == Counts::learning
                    ? std::snprintf(text, sizeof text, "%zu/%zu messages, %.1f/s, learned %zu, known %zu, failed %zu",
                                    tally.total(), total_, rate, tally.learned, tally.known, tally.failed)
                    : std::snprintf(text, sizeof text, "%zu/%zu messages, %.1f/s, spam %zu, ham %zu, failed %zu",
                                    tally.total(), total_, rate, tally.spam, tally.ham, tally.failed);
    if (width < 0)
        return;
    // snprintf returns the length it wanted, even when it cut the text. The bound of 159 keeps
    // length equal to what text really holds.
    std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(width), sizeof text - 1);
    // Blanks over the rest of a longer earlier line.
    std::string padding(drawn_width_ > length ? drawn_width_ - length : 0, ' ');
    std::fprintf(stderr, "\r%s%s", text, padding.c_str());
    std::fflush(stderr);
    // The padding is left out of the width: those columns are blank already. After a line of 70
    // and one of 66, four blanks are written and 66 is kept.
    drawn_width_ = length;
    last_draw_ = elapsed;
}

void ProgressLine::clear()
{
    // This lets the destructor run after an explicit clear() without writing to standard error
    // again.
    if (drawn_width_ == 0)
        return;
    std::fprintf(stderr, "\r%s\r", std::string(drawn_width_, ' ').c_str());
    std::fflush(stderr);
    drawn_width_ = 0;
}

} // namespace bmicheck
