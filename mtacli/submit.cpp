// submit.cpp - bmiEndBody and the request to spamd.
//
// One message, one connection: create an IPv4 TCP socket, bound it by the
// configured time-out, bind it to the wildcard address, connect to spamd
// (directly, or through SOCKS5 naming the daemon by its host text), send
// the SPAMC/1.2 request header, send the buffered bytes as they are and
// shut the sending direction so the daemon sees the end of the request.
//
// Limits and diagnostics
//  - Exactly two sends: the header, then the whole buffer straight from the
//    message.  The host's zel_send moves every byte or fails, so anything
//    but the full count is a failure; nothing is retried or resent.
//  - Every failed step writes its debug line, closes the socket, leaves
//    `tcp_sd` at -1 and stores the step's fixed text in `error_message`;
//    the table below lists them all.  The header and the message bytes are
//    never logged.
//  - The two reserved bytes of the buffer end a full message with CR LF at
//    most once per message, and a second bmiEndBody while the connection of
//    the first is still open is refused with 22: it would send the message
//    twice and lose the first connection.
#include "submit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "debug_gate.h"
#include "error_text.h"
#include "export.h"
#include "mtahost.h"
#include "result_codes.h"
#include "mtahost.hpp"

namespace mtacli {
namespace {

// What a failed step leaves behind: the text stored in error_message and
// what send_message returns.  Each step writes its own debug line where it
// fails, with the errno of the call that failed:
//
//   step          debug line                        text                                              result
//   socket        "Error acquiring socket: %s"      "Error acquiring socket for SpamAssassin connection"  errno
//   bind          "Error binding socket: %s"        "Error binding socket for SpamAssassin connection"    the bind's
//   connect       "Error connecting socket: %s"     "Error connecting to SpamAssassin server"             the connect's
//   announcement  "Error sending announcement"      "Error sending SpamAssassin announcement"             -1
//   message       "Error sending message"           "Error sending the message to SpamAssassin"           -1
//   half-close    "Error performing half close"     "Error performing SpamAssassin half-close"            -1
struct Failure {
    std::string_view text;
    int32_t result;
};

constexpr std::string_view kSocketFailed = "Error acquiring socket for SpamAssassin connection";
constexpr std::string_view kBindFailed = "Error binding socket for SpamAssassin connection";
constexpr std::string_view kConnectFailed = "Error connecting to SpamAssassin server";
constexpr std::string_view kAnnouncementFailed = "Error sending SpamAssassin announcement";
constexpr std::string_view kMessageFailed = "Error sending the message to SpamAssassin";
constexpr std::string_view kHalfCloseFailed = "Error performing SpamAssassin half-close";

// The state one request carries from step to step.
struct Request {
    BmiMessage &message;
    const BmiSystem &system;
    mtahost::Descriptor socket;

    bool verbose() const { return logs_progress(system); }
};

using StepResult = std::optional<Failure>;

sockaddr_in cleared_ipv4_address()
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    return address;
}

const sockaddr *as_sockaddr(const sockaddr_in &address)
{
    return reinterpret_cast<const sockaddr *>(&address);
}

StepResult create_socket(Request &request)
{
    if (request.verbose())
        debug_write_line("Creating socket to connect to spamd server\n");
    request.socket = mtahost::Descriptor(zel_socket(AF_INET, SOCK_STREAM, 0));
    if (!request.socket.is_open()) {
        const int saved = errno;
        if (request.verbose())
            debug_write_line("Error acquiring socket: %s\n", std::strerror(saved));
        return Failure{kSocketFailed, saved};
    }
    zel_set_timeout(request.socket.get(), request.system.timeout);
    return std::nullopt;
}

// The wildcard address and port 0: any local address, a port of the
// system's choice.  The host layer leaves that choice to the connect, which
// makes it by the whole address pair; a bind that chose alone would have
// to skip every port held by the TIME_WAIT sockets of earlier messages and,
// under sustained load, would scan the whole range and then fail.
StepResult bind_socket(Request &request)
{
    const sockaddr_in local = cleared_ipv4_address();
    if (request.verbose())
        debug_write_line("Binding spamd socket\n");
    const int status = zel_bind(request.socket.get(), as_sockaddr(local), sizeof local);
    if (status != 0) {
        if (request.verbose())
            debug_write_line("Error binding socket: %s\n", std::strerror(errno));
        return Failure{kBindFailed, status};
    }
    return std::nullopt;
}

// Through SOCKS the daemon travels by its host text and only its port goes
// in the address record; the credentials go only with a user name.
int connect_through_socks(Request &request, const sockaddr_in &remote)
{
    const BmiSystem &system = request.system;
    const bool with_user = system.socks_username.length > 0;
    return zel_socks_connect(request.socket.get(), system.socks_host.body, system.daemon.body,
                             with_user ? system.socks_username.body : nullptr,
                             with_user ? system.socks_password.body : nullptr, system.socks_port,
                             as_sockaddr(remote), sizeof remote);
}

int connect_directly(Request &request, sockaddr_in remote)
{
    if (request.verbose())
        debug_write_line("Connecting to spamd server\n");
    remote.sin_addr.s_addr = static_cast<in_addr_t>(request.system.daemon_addr);
    return zel_connect(request.socket.get(), as_sockaddr(remote), sizeof remote);
}

StepResult connect_to_daemon(Request &request)
{
    sockaddr_in remote = cleared_ipv4_address();
    remote.sin_port = request.system.daemon_port;
    const int status = request.system.socks_host.length > 0 ? connect_through_socks(request, remote)
                                                            : connect_directly(request, remote);
    if (status != 0) {
        if (request.verbose())
            debug_write_line("Error connecting socket: %s\n", std::strerror(errno));
        return Failure{kConnectFailed, status};
    }
    return std::nullopt;
}

// The SPAMC/1.2 request header.  `username` carries no terminator, so its
// length bounds it.
bigvstring format_announcement(const BmiMessage &message, const BmiSystem &system)
{
    bigvstring remline;
    const char *command = system.use_check != 0 ? "CHECK" : "SYMBOLS";
    int written;
    if (system.username.length > 0)
        written = std::snprintf(remline.body, sizeof remline.body,
                                "%s SPAMC/1.2\r\nContent-length: %d\r\nUser: %.*s\r\n\r\n", command,
                                message.length, system.username.length, system.username.body);
    else
        written = std::snprintf(remline.body, sizeof remline.body, "%s SPAMC/1.2\r\nContent-length: %d\r\n\r\n",
                                command, message.length);
    // A full vstring of user name keeps the header far below the body's
    // size; the clamp only guards the length against a format failure.
    remline.length = written < 0 ? 0 : written < BIGVSTRING_MAX ? written : BIGVSTRING_MAX;
    return remline;
}

StepResult send_announcement(Request &request)
{
    if (request.verbose())
        debug_write_line("Sending SpamAssassin announcement\n");
    const bigvstring remline = format_announcement(request.message, request.system);
    const ssize_t sent = zel_send(request.socket.get(), remline.body, static_cast<size_t>(remline.length), 0);
    if (sent != remline.length) {
        if (request.verbose())
            debug_write_line("Error sending announcement\n");
        return Failure{kAnnouncementFailed, kExchangeFailed};
    }
    return std::nullopt;
}

StepResult send_body(Request &request)
{
    if (request.verbose())
        debug_write_line("Sending SpamAssassin the message\n");
    const BmiMessage &message = request.message;
    const ssize_t sent = zel_send(request.socket.get(), message.buffer, static_cast<size_t>(message.length), 0);
    if (sent != message.length) {
        if (request.verbose())
            debug_write_line("Error sending message\n");
        return Failure{kMessageFailed, kExchangeFailed};
    }
    return std::nullopt;
}

StepResult half_close(Request &request)
{
    if (request.verbose())
        debug_write_line("Performing SpamAssassin half close\n");
    if (zel_shutdown(request.socket.get(), SHUT_WR) != 0) {
        if (request.verbose())
            debug_write_line("Error performing half close\n");
        return Failure{kHalfCloseFailed, kExchangeFailed};
    }
    return std::nullopt;
}

// The step has logged its line; the socket goes and the text stays.
int32_t fail(Request &request, const Failure &failure)
{
    request.socket.reset(); // tcp_sd has been -1 since the request began
    return fail_with(request.message.error_message, failure.text, failure.result);
}

using StepFunction = StepResult (*)(Request &);

constexpr std::array<StepFunction, 6> kRequestSteps{
    create_socket, bind_socket, connect_to_daemon, send_announcement, send_body, half_close,
};

// The two reserved bytes end a full buffer with CR LF, once per message.
void end_full_buffer(BmiMessage &message)
{
    if (message.available > 0 || message.reserve_used)
        return;
    // Never write past the storage, whatever the record says.
    const int32_t storage = std::max(message.system->message_buffer_size, kReservedBytes);
    if (message.length > storage - kReservedBytes)
        return;
    message.buffer[message.length] = '\r';
    message.buffer[message.length + 1] = '\n';
    message.length += 2;
    message.reserve_used = true;
}

} // namespace

int32_t send_message(BmiMessage *message)
{
    Request request{*message, *message->system, mtahost::Descriptor()};
    message->tcp_sd = -1;
    for (StepFunction step : kRequestSteps)
        if (StepResult failure = step(request))
            return fail(request, *failure);
    message->tcp_sd = request.socket.release();
    return 0;
}

} // namespace mtacli

BMI_EXPORT BmiError bmiEndBody(BmiMessage *message)
{
    if (message == nullptr)
        return mtacli::kBadArgument;
    if (message->tcp_sd >= 0)
        return mtacli::kBadArgument; // the request has gone already and its answer is waiting
    mtacli::end_full_buffer(*message);
    return static_cast<BmiError>(mtacli::send_message(message));
}
