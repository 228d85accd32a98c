// plot.h - messages per second against threads, one panel per message
// size, drawn by gnuplot into a PNG.
//
// Each client's line goes through its median round, with a bar from its
// slowest to its fastest round at every point, so a difference can be
// told from the noise between rounds.  The y axis is linear and starts at
// zero, so that a 10 % gap looks like one (spamc started per message runs
// along the bottom; its figures are in the table).
//
// Beside the PNG it leaves the data (`.dat`, one block per size: threads,
// then median, lowest and highest of each client in the order of
// `series`) and the gnuplot script (`.gp`), so the figure can be drawn
// again or restyled without a new run.
#pragma once

#include <string>
#include <vector>

#include "spread.h"

namespace compare {

struct PlotSeries {
    std::string name;  // a word, for the data file's heading
    std::string title; // the key's text
};

struct PlotPoint {
    int threads = 0;
    std::vector<Spread> rates; // messages per second, one per series
};

struct PlotPanel {
    std::size_t message_bytes = 0;
    std::vector<PlotPoint> points;
};

// Empty on success, else why not.
std::string draw_plot(const std::string &gnuplot, const std::string &png, const std::vector<PlotSeries> &series,
                      const std::vector<PlotPanel> &panels, int cores);

} // namespace compare
