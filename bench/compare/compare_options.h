// compare_options.h - what a comparison run is told on its command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace compare {

enum class Mode { canned, real_spamd, count_pass };

struct CompareOptions {
    Mode mode = Mode::canned;
    std::vector<std::size_t> sizes{4096, 102400};
    std::vector<int> threads;   // empty: 1, 2, 4, ... and the core count
    long messages = 20000;      // per point for the plug-in and the floor at the smallest size
    long large_messages = 5000; // the same for every larger size
    long spamc_messages = 1000;
    int repeats = 5;
    int daemon_threads = 6;
    std::string plugin;
    std::string spamc = "/usr/bin/spamc";
    std::string perf = "/usr/bin/perf"; // "none": no system call total
    std::string strace = "none";        // strace for the calls by name; "none": not named
    std::string gnuplot = "gnuplot";
    std::string plot; // the PNG; empty: none

    // --real-spamd
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    long spamd_pid = 0;
    std::vector<std::string> message_files;
    std::vector<int> real_threads{1, 8};
    long real_messages = 200; // per client and concurrency

    // --count-pass (the child the system call count watches)
    std::string count_client; // "plugin", "floor" or "floor-hc"
    long count_messages = 0;

    bool help = false;
};

// 0: go on; -1: done (help shown); otherwise the exit status.
int parse_options(int argc, char **argv, CompareOptions *options);

} // namespace compare
