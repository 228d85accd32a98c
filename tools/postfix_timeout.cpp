// postfix_timeout.cpp - milter_content_timeout from postconf, with a bound
// on how long postconf may take.
#include "postfix_timeout.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "mtahost.hpp"

// Asks postconf for one setting and turns the printed time value into seconds. The local lookup
// first finds a postconf and a main.cf, then runs the program with its output on a pipe, and only
// a clean, complete answer reaches the parser. One deadline covers both reading the output and
// waiting for the exit. Failure at any stage gives an empty optional, so callers cannot tell the
// causes apart.
extern char **environ;

namespace bmicheck {
namespace {

constexpr std::size_t kMostAnswerBytes = 256; // one short line is expected

bool executable(const std::string &path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// Standard output of `postconf -h milter_content_timeout`, or nothing.
std::optional<std::string> run_postconf(const std::string &postconf, std::chrono::milliseconds wait)
{
    int ends[2];
    // Close-on-exec keeps the child from holding its own copy of either pipe end, apart from the
    // one placed on descriptor 1 below.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return std::nullopt;
    mtahost::Descriptor reader(ends[0]), writer(ends[1]);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return std::nullopt;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives the exec while
    // the original closes.
    posix_spawn_file_actions_adddup2(&actions, writer.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(postconf.c_str()), const_cast<char *>("-h"),
                    const_cast<char *>("milter_content_timeout"), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, postconf.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::nullopt;
    // While this process holds a write end, read can never report end of file, and the loop below
    // would run to the deadline.
    writer.reset();

    std::string answer;
    bool complete = false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Output beyond 256 bytes ends the loop with complete still false, so it is dropped and the
    // child killed.
    while (answer.size() <= kMostAnswerBytes) {
        // The remaining time is worked out anew on each pass, so interrupted calls and output that
        // trickles in cannot extend the wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready{reader.get(), POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        char buffer[128];
        const ssize_t got = read(reader.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // Only end of file counts as a whole answer; a read error leaves it incomplete.
            complete = got == 0;
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    reader.reset();
    // A postconf that closed its output may still not end: it gets what
    // is left of the wait, then it is killed.
    int status = 0;
    bool ended = false;
    // Checks every 10 ms without blocking, since a plain waitpid could outlast the deadline.
    while (complete && !ended && std::chrono::steady_clock::now() < deadline) {
        const pid_t waited = waitpid(pid, &status, WNOHANG);
        ended = waited == pid;
        if (waited == 0)
            usleep(10 * 1000);
        else if (!ended && errno != EINTR)
            break;
    }
    if (!ended) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be ignored, so this blocking wait reaps the child and leaves no zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!complete || !ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return answer;
}

} // namespace

std::optional<int64_t> postfix_seconds(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    int64_t number = 0;
    const char *end = text.data() + text.size();
    auto [unit, error] = std::from_chars(text.data(), end, number);
    // At most one character may follow the digits: "5m" goes on to the units, while "5 m", "5min",
    // "-5" and an empty text are refused.
    if (error != std::errc{} || unit == text.data() || number < 0 || end - unit > 1)
        return std::nullopt;
    int64_t scale = 1;
    if (unit != end) {
        switch (*unit) {
        case 's':
            scale = 1;
            break;
        case 'm':
            scale = 60;
            break;
        case 'h':
            scale = 60 * 60;
            break;
        case 'd':
            scale = 24 * 60 * 60;
            break;
        case 'w':
            scale = 7 * 24 * 60 * 60;
            break;
        default:
            return std::nullopt;
        }
    }
    // Dividing the limit first avoids overflow in the product. "2w" passes and gives 2 * 604800 =
    // 1209600.
    if (number > INT64_MAX / scale)
        return std::nullopt;
    return number * scale;
}

std::string find_postconf()
{
    if (const char *path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            // Without a colon this was the last entry, and the empty rest ends the loop.
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            if (dir.empty())
                continue;
            const std::string candidate = std::string(dir) + "/postconf";
            if (executable(candidate))
                return candidate;
        }
    }
    const std::string debian = "/usr/sbin/postconf";
    return executable(debian) ? debian : std::string();
}

std::string postfix_main_cf()
{
    const char *directory = std::getenv("MAIL_CONFIG");
    return std::string(directory != nullptr && *directory != '\0' ? directory : "/etc/postfix") + "/main.cf";
}

std::optional<int64_t> ask_milter_content_timeout(const std::string &postconf, std::chrono::milliseconds wait)
{
    if (!executable(postconf))
        return std::nullopt;
    const std::optional<std::string> answer = run_postconf(postconf, wait);
    return answer ? postfix_seconds(*answer) : std::nullopt;
}

std::optional<int64_t> local_milter_content_timeout()
{
    const std::string postconf = find_postconf();
    // access follows the path that MAIL_CONFIG selects, which the child also sees because it
    // inherits this environment.
    if (postconf.empty() || access(postfix_main_cf().c_str(), F_OK) != 0)
        return std::nullopt;
    return ask_milter_content_timeout(postconf, std::chrono::seconds(1));
}

} // namespace bmicheck
