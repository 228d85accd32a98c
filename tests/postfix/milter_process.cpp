// milter_process.cpp - spawning bmimilter and ending it by its pid.
#include "milter_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

// Runs bmimilter as a child process whose output goes to a log file, and reads that file back to
// learn when the child is ready. The constructor returns once the log says so, the child ends or
// the time runs out; stop() ends the child and collects its status. Both keep pid_ at -1 once no
// child is left to wait for.
extern char **environ;

namespace postfix_testing {
namespace {

using Clock = std::chrono::steady_clock;

// waitpid with a bound; true once the child ended, its status in *status.
bool wait_for_end(pid_t pid, int seconds, int *status)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (waitpid(pid, status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

MilterProcess::MilterProcess(const std::vector<std::string> &arguments, const std::string &log_path, int seconds)
    : log_path_(log_path)
{
    // The pointers refer to the caller's strings, which outlive the spawn call; the list must end
    // with a null pointer.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(BMIMILTER_PATH));
    argv.push_back(const_cast<char *>("--foreground"));
    argv.push_back(const_cast<char *>("--allow-root")); // the Postfix tests run as root
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output and errors open the log separately, so each has its own file offset; O_APPEND keeps
    // them from overwriting each other.
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int spawned = posix_spawn(&pid_, BMIMILTER_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid_ = -1;
        return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (log().find("listening on") != std::string::npos) {
            listening_ = true;
            return;
        }
        int status = 0;
        // The child ended before it listened. This call has reaped it, so pid_ is cleared and
        // stop() only reports the status kept here, such as 2 for exit code 2.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

MilterProcess::~MilterProcess() { stop(); }

std::string MilterProcess::log() const { return file_text(log_path_); }

int MilterProcess::stop(int seconds)
{
    // Makes a second call harmless, as when the destructor follows an explicit stop().
    if (pid_ < 0)
        return exit_status_;
    kill(pid_, SIGTERM);
    int status = 0;
    if (wait_for_end(pid_, seconds, &status)) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        // SIGKILL can't be caught, so the wait after it needs no time limit; -1 marks a forced
        // end, as it does a death by signal.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        exit_status_ = -1;
    }
    pid_ = -1;
    return exit_status_;
}

} // namespace postfix_testing
