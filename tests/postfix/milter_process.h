// milter_process.h - the built bmimilter running in the foreground for one
// test, its standard error in a file, stopped with SIGTERM when the test is
// done.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace postfix_testing {

class MilterProcess {
public:
    // Starts BMIMILTER_PATH with `arguments` (--foreground and --allow-root
    // are added) and waits, at most `seconds`, for its "listening on" line.
    MilterProcess(const std::vector<std::string> &arguments, const std::string &log_path, int seconds = 30);
    ~MilterProcess();
    MilterProcess(const MilterProcess &) = delete;
    MilterProcess &operator=(const MilterProcess &) = delete;

    bool listening() const { return listening_; }
    // What it wrote to standard error so far.
    std::string log() const;
    // SIGTERM, then its exit status once it ended (at most `seconds`, after
    // which it is killed and -1 is returned).  Safe to call twice.
    int stop(int seconds = 30);

private:
    std::string log_path_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    bool listening_ = false;
};

// Reads a whole file; empty when it cannot be read.
std::string file_text(const std::string &path);

} // namespace postfix_testing
