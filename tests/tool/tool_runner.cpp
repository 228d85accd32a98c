// tool_runner.cpp - spawning bmicheck with pipes and a deadline.
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

// Starts a program with its three standard streams on pipes, then feeds input and collects output
// in a single poll loop until both output pipes are closed or the deadline passes. Serving all
// pipes together keeps parent and child from blocking each other on a full one. The child is
// reaped at the end, and the ToolRun tells an exit status from a signal.
extern char **environ;

namespace tool_testing {
namespace {

// Both ends of a pipe, closed on every path.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        // Close-on-exec keeps the parent's ends out of the child; otherwise the child would hold
        // the write end of its own input and not see it end. The copies made by dup2 lose the flag
        // and stay open.
        if (pipe2(fd, O_CLOEXEC) != 0)
            fd[0] = fd[1] = -1;
    }
    ~Pipe()
    {
        close_end(0);
        close_end(1);
    }
    void close_end(int i)
    {
        if (fd[i] >= 0)
            close(fd[i]);
        fd[i] = -1;
    }
};

} // namespace

ToolRun run_program(const std::string &program, const std::vector<std::string> &arguments, const std::string &input,
                    int seconds)
{
    ToolRun run;
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. No child exists here, so exit_status stays -1.
    if (spawned != 0) {
        run.err = std::string("spawn failed: ") + std::strerror(spawned);
        return run;
    }
    // While the parent still held these write ends, its reads would not reach end of file and the
    // loop would run to the deadline.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);

    // Feed standard input without blocking, so a tool that never reads it
    // cannot stall the test.
    signal(SIGPIPE, SIG_IGN);
    std::size_t fed = 0;
    if (input.empty())
        in.close_end(1);
    else
        fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        // A closed end is -1, which poll skips with revents 0, so finished pipes need no special
        // case.
        pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 3, static_cast<int>(left.count())) < 0)
            continue;
        if (fds[2].revents != 0) {
            ssize_t sent = write(in.fd[1], input.data() + fed, input.size() - fed);
            if (sent > 0)
                fed += static_cast<std::size_t>(sent);
            if (sent < 0 || fed == input.size())
                in.close_end(1);
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].revents == 0)
                continue;
            char chunk[4096];
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            // End of file or a read error closes the pipe, and the loop ends once both are closed.
            if (got <= 0)
                (i == 0 ? out : err).close_end(0);
            else
                (i == 0 ? run.out : run.err).append(chunk, static_cast<std::size_t>(got));
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        run.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    return run;
}

ToolRun run_bmicheck(const std::vector<std::string> &arguments, const std::string &input)
{
    return run_program(BMICHECK_PATH, arguments, input);
}

int occurrences(const std::string &text, const std::string &fragment)
{
    int count = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        count++;
    return count;
}

} // namespace tool_testing
