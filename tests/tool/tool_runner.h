// tool_runner.h - runs the built bmicheck as a user would, with a bound on
// its run time, and hands back what it printed and how it ended.
#pragma once

#include <string>
#include <vector>

namespace tool_testing {

struct ToolRun {
    int exit_status = -1; // -1 when it did not exit normally
    int signal = 0;       // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs `program` with `arguments`, feeding `input` on standard input; ends
// it after `seconds`.
ToolRun run_program(const std::string &program, const std::vector<std::string> &arguments,
                    const std::string &input = "", int seconds = 120);

// Runs BMICHECK_PATH.
ToolRun run_bmicheck(const std::vector<std::string> &arguments, const std::string &input = "");

// Number of times `fragment` occurs in `text`.
int occurrences(const std::string &text, const std::string &fragment);

} // namespace tool_testing
