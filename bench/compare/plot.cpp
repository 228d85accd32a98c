// plot.cpp - the data file, the script, and gnuplot run on it.
#include "plot.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>

// Writes measured rates to a data file and a gnuplot script that reads it, then runs gnuplot to
// make the picture. draw_plot() walks the panels in the same order for both files, so panel i is
// data index i. Each stream is flushed and closed before a later step needs its file. The first
// failure ends the work with a text, and files already written stay.
extern char **environ;

namespace compare {
namespace {

std::string size_name(std::size_t bytes)
{
    return bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " bytes";
}

// The script name comes by value because argv needs writable characters. posix_spawnp searches
// PATH, so a bare "gnuplot" is enough.
bool run_gnuplot(const std::string &gnuplot, std::string script)
{
    std::string program = gnuplot;
    char *argv[] = {program.data(), script.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    pid_t got = 0;
    // A signal can interrupt the wait; without another try the child would stay unreaped and a
    // good run would count as failed.
    do
        got = waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

std::string draw_plot(const std::string &gnuplot, const std::string &png, const std::vector<PlotSeries> &series,
                      const std::vector<PlotPanel> &panels, int cores)
{
    static const char *const kStyles[] = {"pt 7 lc rgb '#1f77b4'", "pt 5 lc rgb '#2ca02c'",
                                          "pt 4 lc rgb '#ff7f0e' dt 2", "pt 9 lc rgb '#d62728'"};
    // "out/rates.png" gives out/rates.dat and out/rates.gp; a name without the suffix is kept
    // whole.
    const std::string stem = png.size() > 4 && png.ends_with(".png") ? png.substr(0, png.size() - 4) : png;
    const std::string data = stem + ".dat", script = stem + ".gp";
    {
        std::ofstream out(data);
        for (const PlotPanel &panel : panels) {
            out << "# " << panel.message_bytes << "-byte messages: threads";
            for (const PlotSeries &s : series)
                out << ' ' << s.name << " (median low high)";
            out << '\n';
            for (const PlotPoint &p : panel.points) {
                out << p.threads;
                for (const Spread &rate : p.rates)
                    out << ' ' << rate.median << ' ' << rate.low << ' ' << rate.high;
                out << '\n';
            }
            // The last row has ended its own line, so these are two empty lines, which is what
            // gnuplot takes as the start of a new index.
            out << "\n\n"; // a new gnuplot index
        }
        if (!out.flush())
            return "cannot write " + data;
    }
    {
        std::ofstream out(script);
        // The picture grows with the panels: two of them make it 1400 wide.
        out << "set terminal pngcairo size " << 700 * panels.size() << ",600 font 'Sans,10'\n"
            << "set output '" << png << "'\n"
            << "set multiplot layout 1," << panels.size() << " title \"Four clients against one canned daemon on "
            << "loopback (" << cores << " cores)\\nlines through the median round, bars from the slowest to the "
            << "fastest\" font 'Sans,12'\n"
            << "set yrange [0:*]\nset offsets 0, 0, graph 0.35, 0\nset format y '%.0f'\n"
            << "set grid ytics xtics lc rgb '#dddddd'\n"
            << "set xlabel 'client threads (messages at once)'\nset ylabel 'messages per second'\n"
            << "set key top left box opaque font ',9'\nset bars 2\nset logscale x 2\nset xrange [0.8:" << cores * 1.25
            << "]\n";
        for (std::size_t i = 0; i < panels.size(); i++) {
            std::string xtics;
            for (const PlotPoint &p : panels[i].points)
                xtics += (xtics.empty() ? "" : ", ") + std::to_string(p.threads);
            out << "set xtics (" << xtics << ")\n"
                << "set title '" << size_name(panels[i].message_bytes) << " messages'\n"
                << "plot";
            for (std::size_t c = 0; c < series.size(); c++) {
                // Column 1 holds the threads and each series fills three more, so series 1 reads
                // 1:5:6:7 as x, median, low and high. This holds only while the rates of a point
                // are in the order of the series.
                const std::size_t column = 2 + 3 * c;
                out << (c == 0 ? " '" + data + "'" : ",\\\n     ''") << " index " << i << " using 1:" << column << ':'
                    << column + 1 << ':' << column + 2 << " with yerrorlines lw 2 "
                    << kStyles[c % (sizeof kStyles / sizeof *kStyles)] << " title '" << series[c].title << "'";
            }
            out << '\n';
        }
        out << "unset multiplot\n";
        if (!out.flush())
            return "cannot write " + script;
    }
    if (!run_gnuplot(gnuplot, script))
        return "gnuplot failed on " + script;
    return {};
}

} // namespace compare
