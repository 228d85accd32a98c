// canned_daemon.cpp - epoll loops that answer every request with one
// fixed result, over TCP or TLS.
#include "canned_daemon.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <string_view>
#include <utility>

#include "spamc_request_reader.h"
#include "tls_acceptor.h"

namespace load {
namespace {

constexpr std::string_view kCheckAnswer = "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1.0 / 5.0\r\n\r\n";
constexpr std::string_view kSymbolsAnswer =
    "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1.0 / 5.0\r\n\r\nBENCH_CANNED,NO_RELAYS\r\n";

// Owns one descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::string failed(const char *step) { return std::string(step) + ": " + std::strerror(errno); }

// A listening socket on 127.0.0.1:port that shares its port with the other
// workers' sockets.
Fd listen_on(std::uint16_t port, std::string *error)
{
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        *error = failed("socket");
        return {};
    }
    int on = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        *error = failed("bind");
        return {};
    }
    if (listen(listener.get(), CannedDaemon::kBacklog) != 0) {
        *error = failed("listen");
        return {};
    }
    return listener;
}

std::uint16_t port_of(int listener)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE on a
// connection the peer has reset; blocked in the worker, the write fails
// with EPIPE instead and the process lives.
void block_sigpipe()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

} // namespace

// One epoll loop with its own listener.  Connections are kept in a table
// indexed by descriptor; closing a descriptor also takes it off the epoll
// set, so no other bookkeeping is needed.
struct CannedDaemon::Worker {
    // Where a TLS connection stands; each step resumes where the socket
    // made it wait.
    enum class Step { handshake, request, answer, close_notify };

    struct Connection {
        bool open = false;
        SpamcRequestReader request;
        Ssl ssl; // null over plain TCP
        Step step = Step::handshake;
        std::uint32_t events = EPOLLIN;
    };

    const TlsAcceptor *tls = nullptr;
    std::chrono::milliseconds answer_delay{0};
    // Whole requests waiting for their answer, oldest first: one delay for
    // all, so the queue is in order of when each is due.
    struct Due {
        std::chrono::steady_clock::time_point at;
        int fd;
    };
    std::deque<Due> waiting;
    Fd listener;
    Fd poller;
    Fd wake;
    std::vector<Connection> connections;
    std::thread thread;
    clockid_t cpu_clock{};
    bool has_cpu_clock = false;
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> reset{0};
    std::atomic<std::uint64_t> cut_short{0};
    std::atomic<std::uint64_t> malformed{0};
    std::atomic<std::uint64_t> unsent{0};
    std::atomic<std::uint64_t> deepest_queue{0};
    std::atomic<std::uint64_t> failed_handshake{0};
    std::atomic<std::uint64_t> handshakes{0};
    std::atomic<std::uint64_t> resumed{0};

    bool start(std::string *error)
    {
        poller = Fd(epoll_create1(EPOLL_CLOEXEC));
        wake = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (poller.get() < 0 || wake.get() < 0) {
            *error = failed("epoll or eventfd");
            return false;
        }
        if (!watch(listener.get()) || !watch(wake.get())) {
            *error = failed("epoll_ctl");
            return false;
        }
        thread = std::thread([this] {
            block_sigpipe();
            run();
        });
        has_cpu_clock = pthread_getcpuclockid(thread.native_handle(), &cpu_clock) == 0;
        return true;
    }

    bool watch(int fd)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd, &event) == 0;
    }

    void run()
    {
        constexpr int kEvents = 128;
        epoll_event events[kEvents];
        for (;;) {
            int ready = epoll_wait(poller.get(), events, kEvents, wait_milliseconds());
            if (ready < 0 && errno != EINTR)
                return;
            answer_due();
            for (int i = 0; i < ready; i++) {
                const int fd = events[i].data.fd;
                if (fd == wake.get())
                    return;
                if (fd == listener.get())
                    accept_waiting();
                else if (tls != nullptr)
                    serve_tls(fd);
                else
                    read_request(fd);
            }
        }
    }

    // Until the oldest waiting answer is due; -1 with none waiting.
    int wait_milliseconds() const
    {
        if (waiting.empty())
            return -1;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(waiting.front().at - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

    void answer_due()
    {
        const auto now = std::chrono::steady_clock::now();
        while (!waiting.empty() && waiting.front().at <= now) {
            const int fd = waiting.front().fd;
            waiting.pop_front();
            answer(fd);
        }
    }

    // A whole request: answered now, or queued for its delay (no longer
    // read: the client sends nothing more).
    void answer_or_wait(int fd)
    {
        if (answer_delay.count() == 0)
            return answer(fd);
        epoll_ctl(poller.get(), EPOLL_CTL_DEL, fd, nullptr);
        waiting.push_back({std::chrono::steady_clock::now() + answer_delay, fd});
    }

    void accept_waiting()
    {
        std::uint64_t taken = 0;
        for (;;) {
            int fd = accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                break;
            taken++;
            if (static_cast<std::size_t>(fd) >= connections.size())
                connections.resize(std::max<std::size_t>(fd + 1, connections.size() * 2));
            connections[fd] = Connection{};
            connections[fd].open = true;
            if (!watch(fd)) {
                drop(fd, reset);
                continue;
            }
            if (tls != nullptr) {
                connections[fd].ssl = tls->accept_on(fd);
                if (!connections[fd].ssl)
                    drop(fd, failed_handshake);
            }
        }
        if (taken > deepest_queue.load(std::memory_order_relaxed))
            deepest_queue.store(taken, std::memory_order_relaxed);
    }

    void read_request(int fd)
    {
        if (static_cast<std::size_t>(fd) >= connections.size() || !connections[fd].open)
            return; // not this loop's connection
        SpamcRequestReader &request = connections[fd].request;
        char buffer[16384];
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            SpamcRequestReader::State state = SpamcRequestReader::State::reading;
            if (n > 0)
                state = request.take(std::string_view(buffer, static_cast<std::size_t>(n)));
            else if (n == 0)
                state = request.end_of_input();
            else if (errno == EINTR)
                continue;
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            else
                return drop(fd, reset);
            switch (state) {
            case SpamcRequestReader::State::reading:
                continue;
            case SpamcRequestReader::State::complete:
                return answer_or_wait(fd);
            case SpamcRequestReader::State::malformed:
                return drop(fd, malformed);
            case SpamcRequestReader::State::cut_short:
                return drop(fd, cut_short);
            }
        }
    }

    // The handshake, the request, the answer and the close_notify, each
    // taken up again where the socket last made it wait.
    void serve_tls(int fd)
    {
        if (static_cast<std::size_t>(fd) >= connections.size() || !connections[fd].open)
            return; // not this loop's connection
        Connection &connection = connections[fd];
        SSL *ssl = connection.ssl.get();
        if (connection.step == Step::handshake) {
            const int result = SSL_accept(ssl);
            if (result != 1)
                return wait_or_drop(fd, result, failed_handshake);
            handshakes.fetch_add(1, std::memory_order_relaxed);
            if (SSL_session_reused(ssl))
                resumed.fetch_add(1, std::memory_order_relaxed);
            connection.step = Step::request;
        }
        if (connection.step == Step::request) {
            char buffer[16384];
            SpamcRequestReader::State state = SpamcRequestReader::State::reading;
            while (state == SpamcRequestReader::State::reading) {
                std::size_t got = 0;
                const int result = SSL_read_ex(ssl, buffer, sizeof buffer, &got);
                if (result == 1)
                    state = connection.request.take(std::string_view(buffer, got));
                else if (SSL_get_error(ssl, result) == SSL_ERROR_ZERO_RETURN)
                    state = connection.request.end_of_input(); // close_notify or, as allowed, the TCP end
                else
                    return wait_or_drop(fd, result, reset);
            }
            if (state == SpamcRequestReader::State::malformed)
                return drop(fd, malformed);
            if (state == SpamcRequestReader::State::cut_short)
                return drop(fd, cut_short);
            connection.step = Step::answer;
        }
        if (connection.step == Step::answer) {
            const std::string_view text = connection.request.wants_symbols() ? kSymbolsAnswer : kCheckAnswer;
            std::size_t written = 0;
            const int result = SSL_write_ex(ssl, text.data(), text.size(), &written);
            if (result != 1)
                return wait_or_drop(fd, result, unsent);
            answered.fetch_add(1, std::memory_order_relaxed);
            connection.step = Step::close_notify;
        }
        // The answer is out; a close_notify that cannot be sent does not
        // take it back.
        const int result = SSL_shutdown(ssl);
        if (result < 0 && SSL_get_error(ssl, result) == SSL_ERROR_WANT_WRITE)
            return wait_for(fd, EPOLLOUT);
        ERR_clear_error();
        close_connection(fd);
    }

    // After a TLS call that did not complete: wait for what it wants, or
    // count the connection lost for `reason`.
    void wait_or_drop(int fd, int result, std::atomic<std::uint64_t> &reason)
    {
        switch (SSL_get_error(connections[fd].ssl.get(), result)) {
        case SSL_ERROR_WANT_READ:
            return wait_for(fd, EPOLLIN);
        case SSL_ERROR_WANT_WRITE:
            return wait_for(fd, EPOLLOUT);
        default:
            ERR_clear_error();
            return drop(fd, reason);
        }
    }

    void wait_for(int fd, std::uint32_t events)
    {
        Connection &connection = connections[fd];
        if (connection.events == events)
            return;
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        if (epoll_ctl(poller.get(), EPOLL_CTL_MOD, fd, &event) != 0)
            return drop(fd, reset);
        connection.events = events;
    }

    void answer(int fd)
    {
        const std::string_view text = connections[fd].request.wants_symbols() ? kSymbolsAnswer : kCheckAnswer;
        // A few dozen bytes on a fresh socket always fit its send buffer.
        if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()))
            answered.fetch_add(1, std::memory_order_relaxed);
        else
            unsent.fetch_add(1, std::memory_order_relaxed);
        close_connection(fd);
    }

    void drop(int fd, std::atomic<std::uint64_t> &reason)
    {
        reason.fetch_add(1, std::memory_order_relaxed);
        close_connection(fd);
    }

    // Taken off the epoll set before the close: a close alone leaves the
    // registration in place while another process still holds the socket
    // (a child between posix_spawn's clone and its exec holds every one),
    // and the set would then report this descriptor number again after
    // another loop's accept had reused it.
    void close_connection(int fd)
    {
        epoll_ctl(poller.get(), EPOLL_CTL_DEL, fd, nullptr);
        connections[fd] = Connection{};
        close(fd);
    }

    std::chrono::nanoseconds cpu() const
    {
        // Read while the thread runs; a joined thread's clock is gone.
        timespec spent{};
        if (!has_cpu_clock || clock_gettime(cpu_clock, &spent) != 0)
            return std::chrono::nanoseconds(0);
        return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
    }

    void stop()
    {
        if (thread.joinable()) {
            std::uint64_t one = 1;
            has_cpu_clock = false;
            if (write(wake.get(), &one, sizeof one) == sizeof one)
                thread.join();
            else
                thread.detach(); // cannot be woken; it dies with the process
        }
        for (std::size_t fd = 0; fd < connections.size(); fd++)
            if (connections[fd].open)
                close_connection(static_cast<int>(fd));
    }
};

CannedDaemon::CannedDaemon(int workers, const TlsAcceptor *tls, std::chrono::milliseconds answer_delay) : tls_(tls)
{
    for (int i = 0; i < workers; i++) {
        auto worker = std::make_unique<Worker>();
        worker->tls = tls;
        worker->answer_delay = tls == nullptr ? answer_delay : std::chrono::milliseconds(0);
        worker->listener = listen_on(port_, &failure_);
        if (worker->listener.get() < 0)
            break;
        if (port_ == 0)
            port_ = port_of(worker->listener.get());
        workers_.push_back(std::move(worker));
    }
    if (!failure_.empty() || port_ == 0) {
        port_ = 0;
        workers_.clear();
        if (failure_.empty())
            failure_ = "no port";
        return;
    }
    // Every listener is bound before any worker starts, so no connection
    // lands on a listener whose loop is not running.
    for (auto &worker : workers_)
        if (!worker->start(&failure_)) {
            stop();
            port_ = 0;
            return;
        }
}

CannedDaemon::~CannedDaemon() { stop(); }

void CannedDaemon::stop()
{
    for (auto &worker : workers_)
        worker->stop();
}

CannedDaemon::Counts CannedDaemon::counts() const
{
    Counts counts;
    for (const auto &worker : workers_) {
        counts.answered += worker->answered.load(std::memory_order_relaxed);
        counts.reset += worker->reset.load(std::memory_order_relaxed);
        counts.cut_short += worker->cut_short.load(std::memory_order_relaxed);
        counts.malformed += worker->malformed.load(std::memory_order_relaxed);
        counts.unsent += worker->unsent.load(std::memory_order_relaxed);
        counts.failed_handshake += worker->failed_handshake.load(std::memory_order_relaxed);
        counts.handshakes += worker->handshakes.load(std::memory_order_relaxed);
        counts.resumed += worker->resumed.load(std::memory_order_relaxed);
        counts.deepest_queue = std::max(counts.deepest_queue, worker->deepest_queue.load(std::memory_order_relaxed));
        counts.cpu += worker->cpu();
    }
    return counts;
}

std::string CannedDaemon::describe_broken(const Counts &counts)
{
    std::string text = std::to_string(counts.broken()) + " broken connections";
    if (counts.broken() > 0)
        text += " (reset " + std::to_string(counts.reset) + ", cut short " + std::to_string(counts.cut_short) +
                ", malformed " + std::to_string(counts.malformed) + ", answer unsent " + std::to_string(counts.unsent) +
                (counts.failed_handshake > 0 ? ", failed handshake " + std::to_string(counts.failed_handshake) : "") +
                ")";
    return text;
}

} // namespace load
