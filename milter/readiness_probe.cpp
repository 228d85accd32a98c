// readiness_probe.cpp - PING on a socket of its own, and the thread that
// repeats it.
#include "readiness_probe.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "metrics_address.h"
#include "ping_form.h"

namespace bmimilter {
namespace {

using Clock = std::chrono::steady_clock;

// Large enough for either kind of address; `length` tells connect() how much of it counts.
struct Target {
    sockaddr_storage address{};
    socklen_t length = 0;
};

std::optional<Target> target_of(const std::string &shown)
{
    Target target;
    if (shown.starts_with('/')) {
        sockaddr_un local{};
        // A path as long as sun_path is refused too, since the terminating zero needs a byte; the
        // zeroed struct supplies it.
        if (shown.size() >= sizeof local.sun_path)
            return std::nullopt;
        local.sun_family = AF_UNIX;
        std::memcpy(local.sun_path, shown.data(), shown.size());
        std::memcpy(&target.address, &local, sizeof local);
        target.length = sizeof local;
        return target;
    }
    // A daemon's TCP address has the form --metrics reads.
    if (shown.find(':') == std::string::npos)
        return std::nullopt;
    std::string unused;
    const std::optional<MetricsAddress> address = parse_metrics_address(shown, &unused);
    if (!address)
        return std::nullopt;
    target.address = address->address;
    target.length = address->length;
    return target;
}

// The socket's one owner.
class Socket {
public:
    // Non-blocking, so that connect() and recv() return at once and all waiting is done in
    // wait_for(), where the deadline holds.
    explicit Socket(int family) : fd_(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Waits for `events` until `by`.
bool wait_for(int fd, short events, Clock::time_point by)
{
    for (;;) {
        // Worked out anew on each pass, so a signal that interrupts poll() does not lengthen the
        // wait. Less than a whole millisecond left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd one{fd, events, 0};
        const int ready = poll(&one, 1, static_cast<int>(left));
        // An error or a hang-up makes poll() return too, so true means only that the next call on
        // the socket will not block; the caller learns the outcome from SO_ERROR or recv().
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

bool daemon_answers_ping(const std::string &shown, std::chrono::milliseconds timeout, bool connect_only)
{
    const std::optional<Target> target = target_of(shown);
    if (!target)
        return false;
    // One deadline for the connect and the whole reply: of 1000 ms, a connect that took 300 leaves
    // 700 for the reading.
    const Clock::time_point by = Clock::now() + timeout;
    Socket socket(target->address.ss_family);
    if (socket.get() < 0)
        return false;
    if (connect(socket.get(), reinterpret_cast<const sockaddr *>(&target->address), target->length) != 0) {
        if (errno != EINPROGRESS || !wait_for(socket.get(), POLLOUT, by))
            return false;
        // Writable says that the connect has ended, not that it succeeded; a refused one shows its
        // error here.
        int failure = 0;
        socklen_t length = sizeof failure;
        if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0)
            return false;
    }
    if (connect_only)
        return true;
    using mtacli::kPing;
    // MSG_NOSIGNAL turns a connection the peer has closed into an error return instead of a
    // SIGPIPE, which could end the process. A partial send counts as a failure.
    if (send(socket.get(), kPing.data(), kPing.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kPing.size()))
        return false;
    char line[mtacli::kMostPongBytes];
    std::size_t have = 0;
    // The reply may arrive in pieces, so each is appended and the line looked for again from the
    // start. A buffer that fills without a whole line is no answer.
    while (have < sizeof line) {
        if (!wait_for(socket.get(), POLLIN, by))
            return false;
        const ssize_t got = recv(socket.get(), line + have, sizeof line - have, 0);
        if (got <= 0) {
            // Nothing to read after all, or a signal: wait again under the same deadline. End of
            // stream or another error leaves the loop and gives false.
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            break;
        }
        have += static_cast<std::size_t>(got);
        bool whole = false;
        const std::string_view first = mtacli::first_line_of(std::string_view(line, have), &whole);
        if (whole)
            return mtacli::is_pong(first);
    }
    return false;
}

ReadinessProbe::ReadinessProbe(std::function<ProbeTargets()> daemons, std::chrono::milliseconds every,
                               std::chrono::milliseconds timeout)
    : daemons_(std::move(daemons)), every_(every), timeout_(timeout), thread_([this] { run(); })
{
}

ReadinessProbe::~ReadinessProbe()
{
    {
        // Changed under the mutex, so it cannot fall between the thread's test of stopping_ and
        // its going to sleep, where the wake-up would be lost.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // run() holds no lock while it probes, so it reads this flag between daemons and gives up the
    // rest of the list.
    stop_seen_.store(true);
    wake_.notify_all();
    thread_.join();
}

void ReadinessProbe::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Released for the whole round of probes: otherwise the destructor would wait at the
        // mutex, unable to set either flag, until every time-out had passed.
        lock.unlock();
        bool any = false;
        ProbeTargets targets = daemons_();
        // The daemon that answered last goes first: the list holds every
        // daemon the system has counted, those gone from the DNS too, and
        // each of them costs a time-out.
        const auto last = std::find(targets.daemons.begin(), targets.daemons.end(), last_answered_);
        // Moves that one daemon to the front and keeps the order of the others: A, B, C with B
        // last becomes B, A, C.
        if (last != targets.daemons.end())
            std::rotate(targets.daemons.begin(), last, last + 1);
        for (const std::string &daemon : targets.daemons) {
            if (stop_seen_.load())
                return;
            if (daemon_answers_ping(daemon, timeout_, targets.connect_only)) {
                any = true;
                last_answered_ = daemon;
                break;
            }
        }
        // Stored after the round, so readers keep the previous result meanwhile; an empty list
        // gives false. Relaxed is enough, as no other data is published through the flag.
        ready_.store(any, std::memory_order_relaxed);
        lock.lock();
        // The predicate is tested before sleeping, so a stop set during the probes ends the wait
        // at once.
        wake_.wait_for(lock, every_, [this] { return stopping_; });
    }
}

} // namespace bmimilter
