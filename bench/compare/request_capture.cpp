// request_capture.cpp - a blocking listener on its own thread.
#include "request_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <thread>

#include "spamc_request_reader.h"

namespace compare {
namespace {

// Plays the daemon for a single connection and keeps what the client sent. capture_request()
// listens before it starts serve_one() on a thread, so the client, run on the caller's thread,
// finds the port open. The thread alone writes the request, and the caller reads it only after
// join(), so no lock is needed.
constexpr std::string_view kAnswer = "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1.0 / 5.0\r\n\r\n";

// Owns one descriptor.
struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd;
};

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    // The limit holds for each wait, not for the whole request; a time-out and a poll error both
    // give false.
    return poll(&p, 1, kCaptureSeconds * 1000) == 1;
}

void serve_one(int listener, std::string *request)
{
    if (!readable(listener))
        return;
    Descriptor connection(accept(listener, nullptr, nullptr));
    if (connection.fd < 0)
        return;
    load::SpamcRequestReader reader;
    char buffer[65536];
    while (reader.state() == load::SpamcRequestReader::State::reading && request->size() < kCaptureBytes &&
           readable(connection.fd)) {
        const ssize_t n = read(connection.fd, buffer, sizeof buffer);
        // End of input is passed to the reader, as it can be the client's way of ending a request.
        if (n == 0)
            reader.end_of_input();
        if (n <= 0)
            break;
        request->append(buffer, n);
        reader.take(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    // The answer goes out even after a time-out, and MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE.
    if (send(connection.fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0)
        return;
}

} // namespace

std::string capture_request(const std::function<void(std::uint16_t port)> &client)
{
    Descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 at bind, so the system picks one; getsockname then writes it into
    // address for the client.
    if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener.fd, 4) != 0 || getsockname(listener.fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    std::string request;
    std::thread server(serve_one, listener.fd, &request);
    client(ntohs(address.sin_port));
    server.join();
    return request;
}

} // namespace compare
