/*
 * Plays scripted exchanges against a client over loopback TCP on one background thread. The
 * constructors bind and listen, then start run(), which accepts connections one at a time and
 * hands each to serve(); that walks the steps and passes reads to read_into(). The mutex guards
 * the stop flag, the served count, the scripts and the recorded requests, and changed_ wakes
 * sleepers and waiters. Socket waits are cut into short slices and scripted sleeps watch the stop
 * flag, so the destructor can stop the thread and join it soon after.
 */
#include "scripted_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "loopback_socket.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPollSlice{20}; // how often waits look at the stop flag

int milliseconds_until(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    // The lower clamp matters because poll() takes a negative timeout as "wait forever"; a time
    // already past gives 0, an immediate check. With 500 ms left the result is 20, with 7 ms left
    // it is 7.
    return static_cast<int>(std::clamp<long long>(left, 0, kPollSlice.count()));
}

// Poll one descriptor for `events` for at most one slice.
bool ready(int fd, short events, Clock::time_point until)
{
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, milliseconds_until(until));
    // An error or hang-up also counts as ready, so the caller's next socket call reports it. A
    // poll() interrupted by a signal counts as not ready, and the callers loop.
    return n > 0;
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

// Whether `raw` holds a header with a Content-length (any case) and that
// many bytes after it.
bool request_complete(const std::string &raw)
{
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    // Keeps the CR LF that ends the last header line, so the number parsed below stops there.
    // Lower-casing works on this copy, as `raw` is what gets recorded.
    std::string header = raw.substr(0, end + 2);
    std::transform(header.begin(), header.end(), header.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto field = header.find("\r\ncontent-length:");
    if (field == std::string::npos)
        return false;
    // 17 is the length of "\r\ncontent-length:", so parsing starts just after the colon. A value
    // without digits parses as 0, which makes the request complete at the end of its header.
    const unsigned long long length = std::strtoull(header.c_str() + field + 17, nullptr, 10);
    // The subtraction cannot wrap, since the four bytes at `end` were found in `raw`. With `end`
    // at 30 and a length of 5, the request is complete from 39 bytes on.
    return raw.size() - (end + 4) >= length;
}

// The loopback port `fd` is bound to, binding it first (to a port of the
// system's choice) when it is not; 0 when it cannot be.
uint16_t bound_loopback_port(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return address.sin_port != 0 ? ntohs(address.sin_port) : bind_to_loopback(fd);
}

} // namespace

ScriptedDaemon::Script ScriptedDaemon::send_in_pieces(const std::string &bytes, std::size_t piece, milliseconds gap)
{
    Script script;
    // A piece of 0 would never advance the loop. Ten bytes in pieces of 4 become send 4, pause,
    // send 4, pause, send 2; empty input gives an empty script.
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
    : ScriptedDaemon(std::move(script), limits, mtahost::Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)))
{
}

ScriptedDaemon::ScriptedDaemon(std::vector<Script> scripts, Limits limits)
    : ScriptedDaemon(Script{}, limits, mtahost::Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)))
{
    // The thread runs already, but accepts nothing before `scripts_` is
    // read under the mutex.
    std::lock_guard lock(mutex_);
    // An empty list keeps the single empty script set by the delegated constructor, because run()
    // indexes with `scripts_.size() - 1`.
    if (!scripts.empty())
        scripts_ = std::move(scripts);
}

ScriptedDaemon::ScriptedDaemon(Script script, Limits limits, mtahost::Descriptor bound)
    : scripts_{std::move(script)}, limits_(limits), deadline_(Clock::now() + limits.lifetime),
      listener_(std::move(bound))
{
    const uint16_t port = bound_loopback_port(listener_.get());
    // On failure no thread is started and port_ stays 0, which is what listening() tests.
    if (port == 0 || ::listen(listener_.get(), 16) != 0) {
        listener_.reset();
        return;
    }
    port_ = port;
    thread_ = std::thread([this] { run(); });
}

ScriptedDaemon::~ScriptedDaemon()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a sleeper cannot check the flag, miss the notification and then
        // block.
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool ScriptedDaemon::stopping() const
{
    // Locks the mutex itself, so callers must not already hold it.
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
        if (!ready(listener_.get(), POLLIN, deadline_))
            continue;
        mtahost::Descriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.is_open())
            continue;
        accepted++;
        Script script;
        {
            std::lock_guard lock(mutex_);
            // Added before the script plays, so that serve() can update its own record through
            // `requests_.back()`.
            requests_.emplace_back();
            // Copied so that serve() runs without the lock. With two scripts, the third connection
            // takes index min(2, 1) = 1, the last one.
            script = scripts_[std::min<std::size_t>(static_cast<std::size_t>(accepted - 1), scripts_.size() - 1)];
        }
        serve(std::move(connection), script);
        {
            std::lock_guard lock(mutex_);
            served_++;
        }
        changed_.notify_all();
    }
    // No more connections: a late connect is refused rather than left hanging.
    std::lock_guard lock(mutex_);
    listener_.reset();
    // Also releases a wait_until_served() that asked for more connections than the limit allows;
    // it then returns false without using up its bound.
    stop_ = true;
    changed_.notify_all();
}

void ScriptedDaemon::serve(mtahost::Descriptor connection, const Script &script)
{
    ReceivedRequest seen;
    // Kept across steps, so a later read continues from the bytes an earlier one took.
    std::string raw;
    for (const Step &step : script) {
        if (!connection.is_open() || stopping())
            break;
        switch (step.kind) {
        case Step::Kind::read_request:
            read_into(connection.get(), raw, std::numeric_limits<std::size_t>::max(), seen, true);
            break;
        case Step::Kind::read_until_end:
            read_into(connection.get(), raw, std::numeric_limits<std::size_t>::max(), seen);
            break;
        case Step::Kind::read_part:
            // `count` is relative to what has been read: with 100 bytes held, read_part(50) stops
            // at 150.
            read_into(connection.get(), raw, raw.size() + step.count, seen);
            break;
        case Step::Kind::send:
            send_all(connection.get(), step.bytes);
            break;
        case Step::Kind::send_forever:
            send_until_gone(connection.get(), step);
            break;
        case Step::Kind::pause:
            sleep_unless_stopped(Clock::now() + step.duration);
            break;
        case Step::Kind::close:
            connection.reset();
            break;
        case Step::Kind::reset: {
            // Lingering for zero seconds makes the close drop unsent data and send a reset, so the
            // option has to be set before the descriptor is closed.
            const linger abort_on_close{1, 0};
            ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            connection.reset();
            break;
        }
        case Step::Kind::half_close:
            ::shutdown(connection.get(), SHUT_WR);
            break;
        case Step::Kind::stall:
            sleep_unless_stopped(deadline_);
            break;
        case Step::Kind::await_close: {
            const auto until = std::min(deadline_, Clock::now() + limits_.read_bound);
            const char probe = 0;
            // One probe is not enough: the first send after the client's close can still succeed,
            // and the reset it provokes makes a later one fail. Probes that arrive while the
            // client is open are zero bytes in its input.
            while (!seen.peer_closed && sleep_unless_stopped(std::min(until, Clock::now() + kPollSlice)) &&
                   Clock::now() < until)
                if (::send(connection.get(), &probe, 1, MSG_NOSIGNAL) < 0 && errno != EINTR && errno != EAGAIN)
                    seen.peer_closed = true;
            break;
        }
        }
        // Published after each step, so a test can look at the request while a later step, such as
        // a stall, is still running.
        std::lock_guard lock(mutex_);
        requests_.back() = seen;
    }
    // The connection, if the script left it open, closes here.
}

// Read into `raw` until it holds `most` bytes, the stream ends, a receive
// fails or the read bound passes; `by_length`: also once the header's
// Content-length is complete.
void ScriptedDaemon::read_into(int connection, std::string &raw, std::size_t most, ReceivedRequest &seen,
                               bool by_length)
{
    const auto until = std::min(deadline_, Clock::now() + limits_.read_bound);
    char chunk[65536];
    while (raw.size() < most && Clock::now() < until && !stopping()) {
        // Checked before polling, so a request already complete in `raw` does not wait for more
        // data.
        if (by_length && request_complete(raw))
            break;
        if (!ready(connection, POLLIN, until))
            continue;
        // Never asks for more than is still allowed, which leaves the rest unread in the kernel
        // for read_part().
        const std::size_t wanted = std::min(sizeof chunk, most - raw.size());
        const ssize_t n = ::recv(connection, chunk, wanted, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            seen.saw_end_of_stream = true;
        if (n <= 0)
            break;
        raw.append(chunk, static_cast<std::size_t>(n));
    }
    // Splits the whole of `raw` again, since the blank line may have arrived over several
    // receives; a read that timed out is recorded too.
    split_request(raw, seen);
}

void ScriptedDaemon::send_until_gone(int connection, const Step &step)
{
    // With nothing to send and no gap, the outer loop would spin without ever looking at the stop
    // flag.
    if (step.bytes.empty())
        return;
    for (;;) {
        std::string_view left = step.bytes;
        while (!left.empty()) {
            if (stopping())
                return;
            if (!ready(connection, POLLOUT, deadline_))
                continue;
            // Writable means some room, not room for everything left, so MSG_DONTWAIT keeps a
            // large send from blocking. MSG_NOSIGNAL turns a vanished client into an error instead
            // of SIGPIPE.
            const ssize_t n = ::send(connection, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                return; // the client is gone
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        if (step.duration.count() > 0 && !sleep_unless_stopped(Clock::now() + step.duration))
            return;
    }
}

bool ScriptedDaemon::wait_until_served(int connections, milliseconds bound) const
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return served_ >= connections || stop_; });
    // The count decides, not why the wait ended, so a stop or a time-out after enough connections
    // still gives true.
    return served_ >= connections;
}

int ScriptedDaemon::served() const
{
    std::lock_guard lock(mutex_);
    return served_;
}

ReceivedRequest ScriptedDaemon::request(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    return index < requests_.size() ? requests_[index] : ReceivedRequest{};
}

} // namespace testing_support
