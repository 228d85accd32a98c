#include "scripted_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPollSlice{20}; // how often waits look at the stop flag

int milliseconds_until(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, kPollSlice.count()));
}

// Poll one descriptor for `events` for at most one slice.
bool ready(int fd, short events, Clock::time_point until)
{
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, milliseconds_until(until));
    return n > 0;
}

bool send_all(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void split_request(const std::string &raw, ReceivedRequest &request)
{
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        request.header = raw;
        request.content.clear();
        return;
    }
    request.header = raw.substr(0, end + 4);
    request.content = raw.substr(end + 4);
}

} // namespace

ScriptedDaemon::Script ScriptedDaemon::send_in_pieces(const std::string &bytes, std::size_t piece, milliseconds gap)
{
    Script script;
    piece = std::max<std::size_t>(piece, 1);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (at > 0)
            script.push_back(pause(gap));
        script.push_back(send(bytes.substr(at, piece)));
    }
    return script;
}

ScriptedDaemon::ScriptedDaemon(Script script) : ScriptedDaemon(std::move(script), Limits{}) {}

ScriptedDaemon::ScriptedDaemon(Script script, Limits limits)
    : script_(std::move(script)), limits_(limits), deadline_(Clock::now() + limits.lifetime)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

ScriptedDaemon::~ScriptedDaemon()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        ::close(listener_);
}

bool ScriptedDaemon::stopping() const
{
    std::lock_guard lock(mutex_);
    return stop_ || Clock::now() >= deadline_;
}

// Wait until `until`; false when the daemon was stopped first.
bool ScriptedDaemon::sleep_unless_stopped(Clock::time_point until)
{
    std::unique_lock lock(mutex_);
    until = std::min(until, deadline_);
    changed_.wait_until(lock, until, [this] { return stop_; });
    return !stop_ && Clock::now() < deadline_;
}

void ScriptedDaemon::run()
{
    int accepted = 0;
    while (accepted < limits_.connections && !stopping()) {
        if (!ready(listener_, POLLIN, deadline_))
            continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        accepted++;
        {
            std::lock_guard lock(mutex_);
            requests_.emplace_back();
        }
        serve(connection);
        {
            std::lock_guard lock(mutex_);
            served_++;
        }
        changed_.notify_all();
    }
    // No more connections: a late connect is refused rather than left hanging.
    std::lock_guard lock(mutex_);
    ::close(listener_);
    listener_ = -1;
    stop_ = true;
    changed_.notify_all();
}

void ScriptedDaemon::serve(int connection)
{
    ReceivedRequest seen;
    std::string raw;
    for (const Step &step : script_) {
        if (connection < 0 || stopping())
            break;
        switch (step.kind) {
        case Step::Kind::read_request: {
            const auto until = std::min(deadline_, Clock::now() + limits_.read_bound);
            char chunk[65536];
            while (Clock::now() < until && !stopping()) {
                if (!ready(connection, POLLIN, until))
                    continue;
                const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n == 0)
                    seen.saw_end_of_stream = true;
                if (n <= 0)
                    break;
                raw.append(chunk, static_cast<std::size_t>(n));
            }
            split_request(raw, seen);
            break;
        }
        case Step::Kind::send:
            if (!send_all(connection, step.bytes))
                seen.send_failed = true;
            break;
        case Step::Kind::pause:
            sleep_unless_stopped(Clock::now() + step.duration);
            break;
        case Step::Kind::close:
            ::close(connection);
            connection = -1;
            break;
        case Step::Kind::reset: {
            const linger abort_on_close{1, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            ::close(connection);
            connection = -1;
            break;
        }
        case Step::Kind::stall:
            sleep_unless_stopped(deadline_);
            break;
        case Step::Kind::await_close: {
            const auto until = std::min(deadline_, Clock::now() + limits_.read_bound);
            const char probe = 0;
            while (!seen.peer_closed && sleep_unless_stopped(std::min(until, Clock::now() + kPollSlice)) &&
                   Clock::now() < until)
                if (::send(connection, &probe, 1, MSG_NOSIGNAL) < 0 && errno != EINTR && errno != EAGAIN)
                    seen.peer_closed = true;
            break;
        }
        }
        std::lock_guard lock(mutex_);
        requests_.back() = seen;
    }
    if (connection >= 0)
        ::close(connection);
    std::lock_guard lock(mutex_);
    requests_.back() = seen;
}

bool ScriptedDaemon::wait_until_served(int connections, milliseconds bound) const
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return served_ >= connections || stop_; });
    return served_ >= connections;
}

int ScriptedDaemon::served() const
{
    std::lock_guard lock(mutex_);
    return served_;
}

std::vector<ReceivedRequest> ScriptedDaemon::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

ReceivedRequest ScriptedDaemon::request(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    return index < requests_.size() ? requests_[index] : ReceivedRequest{};
}

uint16_t unused_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

} // namespace testing_support
