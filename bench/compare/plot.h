// plot.h - messages per second against threads, one panel per message
// size, drawn by gnuplot into a PNG.
//
// Beside the PNG it leaves the data (`.dat`, one block per size: threads
// and the three clients' rates) and the gnuplot script (`.gp`), so the
// figure can be drawn again or restyled without a new run.  The y axis is
// logarithmic: spamc started per message is orders of magnitude below
// the other two.
#pragma once

#include <string>
#include <vector>

namespace compare {

struct PlotPoint {
    int threads = 0;
    double plugin = 0, floor = 0, spamc = 0; // messages per second
};

struct PlotPanel {
    std::size_t message_bytes = 0;
    std::vector<PlotPoint> points;
};

// Empty on success, else why not.
std::string draw_plot(const std::string &gnuplot, const std::string &png, const std::vector<PlotPanel> &panels,
                      int cores);

} // namespace compare
