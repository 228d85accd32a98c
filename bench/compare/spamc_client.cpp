// spamc_client.cpp - posix_spawn and wait4.
#include "spamc_client.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

// Runs one spamc process on a message file and reports its verdict and CPU use. run_spamc()
// records the redirections in a FileActions, which frees them on every return, then spawns the
// child and waits for it. The result starts out as a failure, so an early return just hands it
// back.
extern char **environ;

namespace compare {
namespace {

// Owns a posix_spawn_file_actions_t.
class FileActions {
public:
    // Destroying is allowed only after a good init, so the outcome is kept for the destructor.
    FileActions() { ready_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions()
    {
        if (ready_)
            posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;
    bool ready() const { return ready_; }
    posix_spawn_file_actions_t *get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ready_ = false;
};

} // namespace

SpamcRun run_spamc(const std::string &spamc, const std::string &host, std::uint16_t port,
                   const std::string &message_file)
{
    SpamcRun run;
    FileActions actions;
    // These calls only record the opens, which happen in the child; a missing message file shows
    // up later as a failed spawn or exit status.
    if (!actions.ready() ||
        posix_spawn_file_actions_addopen(actions.get(), 0, message_file.c_str(), O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0)
        return run;
    const std::string port_text = std::to_string(port);
    const char *argv[] = {spamc.c_str(), "-d", host.c_str(), "-p", port_text.c_str(), "-c", nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, spamc.c_str(), actions.get(), nullptr, const_cast<char *const *>(argv), environ) != 0)
        return run;
    int status = 0;
    pid_t got = 0;
    do
        got = wait4(pid, &status, 0, &run.usage);
    while (got < 0 && errno == EINTR);
    if (got != pid || !WIFEXITED(status))
        return run;
    run.ok = WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1;
    run.spam = WEXITSTATUS(status) == 1;
    return run;
}

} // namespace compare
