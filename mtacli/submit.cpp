// submit.cpp - bmiEndBody and the request to spamd.
//
// One request, one connection (a message for several spamd users makes
// one request a group, each through these same steps: verdict_requests.h):
// create a TCP socket (or a local one, for a pool entry that names a
// socket path), leave its local address to the connect, connect to a
// daemon of the pool (pool.h; directly, or through SOCKS5 naming the
// daemon by its host text), and send the SPAMC/1.2 request
// header and the buffered bytes as they are.  The daemon reads the request
// by its Content-length; the sending direction stays open, so that the
// daemon's close comes first and the TIME_WAIT that follows a connection
// stays on its side (answer.cpp waits for that close).  A port held in
// TIME_WAIT for a minute on this side would cap one mail server at about
// 470 connections a second to a daemon on another machine.  HALF_CLOSE=1
// shuts the sending direction after the request, for a daemon that reads
// until it sees that.  spamd reads the content a line at a time and asks
// for the next line before it counts what it has, so a message whose last
// byte is not a line feed (or an empty one) leaves it waiting for that
// line's end until the stream ends: such a request is always followed by
// the half-close, and its TIME_WAIT stays here.
//
// With TLS=1 (tls_setup.h) the TLS handshake follows each direct connect
// and belongs to it; the request goes over TLS.
//
// With MAX_IN_FLIGHT (in_flight.h) each request holds a slot of its
// daemon from its connect to its end, goes to the least loaded daemon, and
// waits a bounded time when every daemon is at its bound.
//
// Time (time_budget.h): the whole connect, every daemon tried and the
// SOCKS or TLS handshake included, within CONNECT_TIMEOUT of its start; the
// request, and after it the whole answer (bmiEndMessage), within TIMEOUT
// of the connect's end, a deadline the message keeps.  The socket is
// non-blocking from the start and every call on it is handed its
// deadline, so it needs no stored time-out.
//
// Limits and diagnostics
//  - One gathered send: the header (with ENVELOPE=1 followed by the
//    envelope lines, envelope.h) and the whole buffer straight from the
//    message, by the message's deadline.  Anything but the full count is a
//    failure, of the announcement when the header did not all go, of the
//    message otherwise; nothing is retried or resent.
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
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "connection.h"
#include "debug_gate.h"
#include "envelope.h"
#include "error_text.h"
#include "export.h"
#include "in_flight.h"
#include "mtahost.h"
#include "mtahost.hpp"
#include "ping_probe.h"
#include "pool.h"
#include "pool_refresh.h"
#include "time_budget.h"
#include "tls_setup.h"
#include "user_groups.h"
#include "verdict_requests.h"
#include "vstring_text.h"

namespace mtacli {
namespace {

// What a failed step leaves behind: the text stored in error_message and
// what send_message returns.  Each step writes its own debug line where it
// fails, with the errno of the call that failed:
//
//   step          debug line                        text                                              result
//   socket        "Error acquiring socket: %s"      "Error acquiring socket for SpamAssassin connection"  errno
//   connect       "Error connecting socket: %s"     "Error connecting to SpamAssassin server"             the connect's
//   announcement  "Error sending announcement"      "Error sending SpamAssassin announcement"             BMI_E_EXCHANGE
//   message       "Error sending message"           "Error sending the message to SpamAssassin"           BMI_E_EXCHANGE
//   half-close    "Error performing half close"     "Error performing SpamAssassin half-close"            BMI_E_EXCHANGE
//   in flight     "Every spamd server is at MAX_IN_FLIGHT (%d) after %lld ms of waiting"
//                                                   "Every SpamAssassin server is at MAX_IN_FLIGHT"       EBUSY
struct Failure {
    std::string_view text;
    BmiError result;
};

constexpr std::string_view kSocketFailed = "Error acquiring socket for SpamAssassin connection";
constexpr std::string_view kConnectFailed = "Error connecting to SpamAssassin server";
constexpr std::string_view kAnnouncementFailed = "Error sending SpamAssassin announcement";
constexpr std::string_view kMessageFailed = "Error sending the message to SpamAssassin";
constexpr std::string_view kHalfCloseFailed = "Error performing SpamAssassin half-close";
constexpr std::string_view kAllAtBound = "Every SpamAssassin server is at MAX_IN_FLIGHT";

// The state one request carries from step to step: the message's bytes
// go to the daemon for the user of `verdict` (the message itself, or one
// of its further verdicts, user_groups.h), which takes the connection and
// its deadline; a failure's text goes to the message.
struct Request {
    BmiMessage &message;
    BmiMessage &verdict;
    const BmiSystem &system;
    Connection connection; // the socket, with TLS=1 the TLS connection over it too
    const Tell *tell;      // a TELL request; null for the check
    // Under MAX_IN_FLIGHT, whether the connect waits when every daemon is
    // at its bound (IN_FLIGHT_WAIT); a group of several, which may hold
    // slots already, does not (verdict_requests.h).
    bool waits_for_slot = true;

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

const sockaddr *as_sockaddr(const sockaddr_in &address) { return reinterpret_cast<const sockaddr *>(&address); }

// Non-blocking from the start, on the SOCKS path too: every call on the
// socket is handed its deadline (time_budget.h), so it needs no stored
// time-out and the connect no mode switches.
StepResult create_socket(Request &request, int family)
{
    if (request.verbose())
        debug_write_line("Creating socket to connect to spamd server\n");
    request.connection = Connection(mtahost::Descriptor(zel_socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0)));
    if (!request.connection.is_open()) {
        const int saved = errno;
        if (request.verbose())
            debug_write_line("Error acquiring socket: %s\n", std::strerror(saved));
        return Failure{kSocketFailed, static_cast<BmiError>(saved)};
    }
    return std::nullopt;
}

// The wildcard address and port 0: any local address, a port of the
// system's choice, made by the connect by the whole address pair (a bind
// that chose alone would have to skip every port held by the TIME_WAIT
// sockets of earlier messages).  That is what a connect of an unbound
// socket does by itself, so no call is made for it: an explicit bind to
// the wildcard would cost two system calls a message for nothing.  The
// step keeps its line at debug level 1, where it has always stood.
void bind_socket(const Request &request, int family)
{
    if (request.verbose() && family != AF_UNIX)
        debug_write_line("Binding spamd socket\n");
}

// Through SOCKS the daemon travels by its host text and only its port goes
// in the address record; the credentials go only with a user name.  The
// SOCKS server's connect and the whole handshake end by `by`.
int connect_through_socks(Request &request, const DaemonAddress &daemon, zel_deadline by)
{
    const BmiSystem &system = request.system;
    sockaddr_in remote = cleared_ipv4_address();
    // sin_port and sin6_port lie at the same place of their records.
    remote.sin_port = reinterpret_cast<const sockaddr_in &>(daemon.address).sin_port;
    const bool with_user = system.socks_username.length > 0;
    return zel_socks_connect_by(request.connection.socket(), system.socks_host.body, daemon.name.body,
                                with_user ? system.socks_username.body : nullptr,
                                with_user ? system.socks_password.body : nullptr, system.socks_port,
                                as_sockaddr(remote), sizeof remote, by);
}

StepResult connect_failed(Request &request, int status, int error)
{
    if (request.verbose())
        debug_write_line("Error connecting socket: %s\n", std::strerror(error));
    return Failure{kConnectFailed, static_cast<BmiError>(status)};
}

// Socket and connect to one daemon, the connect ending by `by`.  A
// failed socket is the request's failure; a failed connect leaves
// no socket open and says why in `*status` and `*error`, for the caller to
// fail over or fail.  The connect line of a single HOST names no daemon.
StepResult try_daemon(Request &request, const DaemonAddress &daemon, zel_deadline by, int *status, int *error)
{
    bool handshake_failed = false;
    if (StepResult failure = create_socket(request, daemon.family))
        return failure;
    bind_socket(request, daemon.family);
    if (request.system.socks_host.length > 0) {
        *status = connect_through_socks(request, daemon, by);
    } else {
        if (request.verbose()) {
            if (request.system.host_list != 0)
                debug_write_line("Connecting to spamd server %s\n", daemon.shown);
            else
                debug_write_line("Connecting to spamd server\n");
        }
        // The socket is non-blocking from its creation on.
        *status = zel_connect_nonblocking_by(request.connection.socket(),
                                             reinterpret_cast<const sockaddr *>(&daemon.address), daemon.length, by);
        // The handshake is part of the connect, within the same deadline: a
        // daemon whose handshake fails is one whose connect failed.
        if (*status == 0 && request.system.tls_context != nullptr) {
            zel_tls *tls = tls_handshake(request.system, daemon, request.connection.socket(), by);
            handshake_failed = tls == nullptr;
            if (tls == nullptr)
                *status = -1;
            request.connection.adopt_tls(tls);
        }
    }
    *error = errno;
    if (*status != 0) {
        count_connect_failure(request.system, daemon, *error, handshake_failed);
        request.connection.reset();
    }
    return std::nullopt;
}

// A failed connect of the pool: the daemon is marked down and the message
// goes on, as open_connection_by says.
void note_failed_connect(const Request &request, const DaemonAddress &daemon, int error)
{
    const BmiSystem &system = request.system;
    mark_down(system, daemon, monotonic_milliseconds());
    note_connect_failure(system);
    if (system.host_list != 0) {
        count_failover(system, daemon);
        debug_write_line("Failing over from spamd server %s: connect failed: %s\n", daemon.shown, std::strerror(error));
    }
}

// A connect of the pool that succeeded: the daemon is up, the request is
// counted from here (holding its slot under MAX_IN_FLIGHT), and the
// request and the answer have TIMEOUT from now.
void note_connected(const Request &request, const DaemonAddress &daemon, int64_t started, bool holds_slot)
{
    mark_up(daemon);
    count_connected(request.verdict, daemon, started, holds_slot);
    request.verdict.answer_by = deadline_after(monotonic_nanoseconds(), request.system.timeout);
}

// How many daemons after the `i`th of `order` (`size` in all) this message
// may still try.
int daemons_after(const DaemonAddress *const *order, int size, int i, bool try_all, int64_t now)
{
    if (try_all)
        return size - 1 - i;
    int count = 0;
    for (int j = i + 1; j < size; j++)
        count += marked_down(*order[j], now) ? 0 : 1;
    return count;
}

// Each message starts at the next daemon in turn and, when a connect
// fails, goes on to the next, once round the pool; a daemon marked down is
// skipped unless all are, and a due mark is probed by one message alone
// (pool.h).  The whole round ends within CONNECT_TIMEOUT of its start.
// Only when every connect fails does the request fail, with the last
// one's result.  Failing over is written to the log whatever the debug
// level: a dead daemon in a pool is for the operator.  Once connected, the
// request and the answer have TIMEOUT from here.  With MAX_IN_FLIGHT the
// order and the probe are open_least_loaded_by's.
StepResult open_least_loaded_by(Request &request, const DaemonView &pool, uint32_t turn, int64_t started,
                                zel_deadline phase_end);

StepResult open_connection_by(Request &request, zel_deadline phase_end)
{
    const BmiSystem &system = request.system;
    const int64_t started = monotonic_nanoseconds();
    // Held to the end of the connect; a refresh that is due comes first.
    const DaemonLease lease = lease_daemons(system, phase_end);
    const DaemonView &pool = lease.view();
    const uint32_t turn = next_turn(system, pool);
    if (bounds_in_flight(system))
        return open_least_loaded_by(request, pool, turn, started, phase_end);
    const bool try_all = all_marked_down(pool, monotonic_milliseconds());
    int status = -1;
    int error = EHOSTUNREACH;
    const DaemonAddress *order[kMostDaemons];
    order_in_turn(pool, turn, order);
    for (int i = 0; i < pool.size; i++) {
        const DaemonAddress &daemon = *order[i];
        const int64_t now = monotonic_milliseconds();
        if (!try_all && !take_connect_turn(system, daemon, now))
            continue;
        const zel_deadline by =
            attempt_deadline(monotonic_nanoseconds(), phase_end, daemons_after(order, pool.size, i, try_all, now));
        if (StepResult failure = try_daemon(request, daemon, by, &status, &error))
            return failure;
        if (status == 0) {
            note_connected(request, daemon, started, false);
            return std::nullopt;
        }
        note_failed_connect(request, daemon, error);
    }
    count_unconnected(system);
    return connect_failed(request, status, error);
}

// A daemon whose mark this message probes: a PING on a connection of its
// own, by `by`.  Only its PONG clears the mark; otherwise the mark stays
// (renewed for HOST_RETRY) and no live message goes there.  Written to the
// log whatever the debug level, as failing over is.
bool probe_by_ping(const Request &request, const DaemonAddress &daemon, zel_deadline by)
{
    Request probe{request.message, request.verdict, request.system, Connection(), nullptr};
    if (request.verbose())
        debug_write_line("Probing spamd server %s with PING\n", daemon.shown);
    int status = -1;
    int error = 0;
    const bool connected = !try_daemon(probe, daemon, by, &status, &error) && status == 0;
    if (connected && answers_pong(probe.connection, by)) {
        mark_up(daemon);
        debug_write_line("spamd server %s answered PING: no longer marked down\n", daemon.shown);
        return true;
    }
    mark_down(request.system, daemon, monotonic_milliseconds());
    debug_write_line("spamd server %s did not answer PING: still marked down\n", daemon.shown);
    return false;
}

} // namespace

void note_every_daemon_at_bound(const BmiSystem &system, int64_t waited_ns)
{
    debug_write_line("Every spamd server is at MAX_IN_FLIGHT (%d) after %lld ms of waiting\n", system.max_in_flight,
                     static_cast<long long>(waited_ns / 1'000'000));
    count_unconnected(system);
}

namespace {

// Under MAX_IN_FLIGHT (in_flight.h): the daemons in the order of the
// fewest in flight, ties in turn; each takes its slot before its connect
// and gives it back when the connect fails, or with the request's end once
// connected (counters.h).  A marked daemon is skipped; the message that
// takes a due mark probes it by PING first, and when every daemon is
// marked each is probed so.  A daemon at its bound is passed over; when no
// daemon is left but ones at their bound, the message looks again every
// kInFlightPollNs until IN_FLIGHT_WAIT (never past CONNECT_TIMEOUT) has
// gone, and then fails with its own text, at every debug level.
StepResult open_least_loaded_by(Request &request, const DaemonView &pool, uint32_t turn, int64_t started,
                                zel_deadline phase_end)
{
    const BmiSystem &system = request.system;
    const bool try_all = all_marked_down(pool, monotonic_milliseconds());
    const zel_deadline wait_end =
        request.waits_for_slot ? stricter(phase_end, started + static_cast<int64_t>(system.in_flight_wait) * 1'000'000)
                               : started;
    uint64_t tried = 0; // by index in `pool`: each daemon once per message
    int untried = pool.size;
    int status = -1;
    int error = EHOSTUNREACH;
    const DaemonAddress *order[kMostDaemons];
    for (;;) {
        bool at_bound = false;
        least_loaded_order(system, pool, turn, order);
        for (int i = 0; i < pool.size; i++) {
            const DaemonAddress &daemon = *order[i];
            const uint64_t bit = uint64_t{1} << (&daemon - pool.daemons);
            const int64_t now = monotonic_milliseconds();
            if ((tried & bit) != 0 || (!try_all && marked_down(daemon, now)))
                continue;
            if (!take_in_flight_slot(system, daemon)) {
                at_bound = true;
                continue;
            }
            const ConnectTurn turn = try_all ? (marked_down(daemon, now) ? ConnectTurn::probe : ConnectTurn::unmarked)
                                             : claim_connect_turn(system, daemon, now);
            if (turn == ConnectTurn::skip) {
                give_back_in_flight_slot(system, daemon);
                continue;
            }
            tried |= bit;
            untried--;
            if (turn == ConnectTurn::probe &&
                !probe_by_ping(request, daemon, attempt_deadline(monotonic_nanoseconds(), phase_end, untried))) {
                give_back_in_flight_slot(system, daemon);
                continue;
            }
            const zel_deadline by = attempt_deadline(monotonic_nanoseconds(), phase_end, untried);
            if (StepResult failure = try_daemon(request, daemon, by, &status, &error)) {
                give_back_in_flight_slot(system, daemon);
                return failure;
            }
            if (status == 0) {
                note_connected(request, daemon, started, true);
                return std::nullopt;
            }
            give_back_in_flight_slot(system, daemon);
            note_failed_connect(request, daemon, error);
        }
        if (!at_bound)
            break;
        const zel_deadline now = monotonic_nanoseconds();
        if (!request.waits_for_slot)
            return Failure{kAllAtBound, static_cast<BmiError>(EBUSY)}; // its caller waits, and says so
        if (now >= wait_end) {
            note_every_daemon_at_bound(system, now - started);
            return Failure{kAllAtBound, static_cast<BmiError>(EBUSY)};
        }
        const int64_t pause = std::min<int64_t>(kInFlightPollNs, wait_end - now);
        const timespec step{0, static_cast<long>(pause)};
        nanosleep(&step, nullptr);
    }
    count_unconnected(system);
    return connect_failed(request, status, error);
}

// The connect phase of a request alone: CONNECT_TIMEOUT from now.
StepResult open_connection(Request &request)
{
    return open_connection_by(request, deadline_after(monotonic_nanoseconds(), request.system.connect_timeout));
}

// The SPAMC/1.2 request header, for `user` (USERNAME unless the
// recipients map to users; empty: no User line).  The length is wide: the
// envelope lines come on top of a buffer that may be nearly as large as an
// int32_t holds.
bigvstring format_announcement(long long content_length, const BmiSystem &system, std::string_view user)
{
    bigvstring remline;
    const char *command = system.use_check != 0 ? "CHECK" : "SYMBOLS";
    int written;
    if (!user.empty())
        written = std::snprintf(remline.body, sizeof remline.body,
                                "%s SPAMC/1.2\r\nContent-length: %lld\r\nUser: %.*s\r\n\r\n", command, content_length,
                                static_cast<int>(user.size()), user.data());
    else
        written = std::snprintf(remline.body, sizeof remline.body, "%s SPAMC/1.2\r\nContent-length: %lld\r\n\r\n",
                                command, content_length);
    // A full vstring of user name keeps the header far below the body's
    // size; the clamp only guards the length against a format failure.
    remline.length = written < 0 ? 0 : written < BIGVSTRING_MAX ? written : BIGVSTRING_MAX;
    return remline;
}

// What a TELL asks of spamd, in spamc's words.
const char *tell_lines(BmiTellClass what)
{
    switch (what) {
    case BMI_TELL_SPAM:
        return "Message-class: spam\r\nSet: local\r\n";
    case BMI_TELL_HAM:
        return "Message-class: ham\r\nSet: local\r\n";
    default:
        return "Remove: local\r\n";
    }
}

// The TELL request header, its lines in the order spamc writes them: the
// class and the action, the user, the length.  The user is at most a
// vstring's body, so the header stays far below the body's size.
bigvstring format_tell_announcement(long long content_length, const Tell &tell)
{
    bigvstring remline;
    int written;
    if (!tell.user.empty())
        written = std::snprintf(remline.body, sizeof remline.body,
                                "TELL SPAMC/1.2\r\n%sUser: %.*s\r\nContent-length: %lld\r\n\r\n", tell_lines(tell.what),
                                static_cast<int>(tell.user.size()), tell.user.data(), content_length);
    else
        written = std::snprintf(remline.body, sizeof remline.body, "TELL SPAMC/1.2\r\n%sContent-length: %lld\r\n\r\n",
                                tell_lines(tell.what), content_length);
    remline.length = written < 0 ? 0 : written < BIGVSTRING_MAX ? written : BIGVSTRING_MAX;
    return remline;
}

bigvstring format_request_header(long long content_length, const Request &request)
{
    if (request.tell != nullptr)
        return format_tell_announcement(content_length, *request.tell);
    return format_announcement(content_length, request.system, text_of(request.verdict.user));
}

// The request header and the message in one gathered send, by the
// message's deadline: one segment where they fit, so the daemon wakes once.
// How far the send got says which part failed, and so which row applies.
StepResult send_request(Request &request)
{
    if (request.verbose())
        debug_write_line("Sending SpamAssassin announcement\n");
    const BmiMessage &message = request.message;
    bigvstring remline;
    std::string_view head;
    if (message.envelope == nullptr) {
        remline = format_request_header(message.length, request);
        head = {remline.body, static_cast<size_t>(remline.length)};
    } else {
        // The envelope lines go with the announcement and count in its
        // Content-length; a failure to send them fails the announcement.
        const int32_t envelope_bytes = finish_envelope(*message.envelope, std::time(nullptr));
        remline = format_request_header(static_cast<long long>(message.length) + envelope_bytes, request);
        head = join_request(*message.envelope, {remline.body, static_cast<size_t>(remline.length)});
    }
    const iovec parts[] = {
        {const_cast<char *>(head.data()), head.size()},
        {message.buffer, static_cast<size_t>(message.length)},
    };
    size_t sent = 0;
    request.connection.send_parts_by(parts, 2, request.verdict.answer_by, &sent);
    if (sent < head.size()) {
        if (request.verbose())
            debug_write_line("Error sending announcement\n");
        return Failure{kAnnouncementFailed, BMI_E_EXCHANGE};
    }
    if (request.verbose())
        debug_write_line("Sending SpamAssassin the message\n");
    if (sent != head.size() + static_cast<size_t>(message.length)) {
        if (request.verbose())
            debug_write_line("Error sending message\n");
        return Failure{kMessageFailed, BMI_E_EXCHANGE};
    }
    return std::nullopt;
}

// Whether the message's bytes end a line.  An empty message is taken as
// not ending one: spamd asks for a line even when Content-length is 0.
bool message_ends_a_line(const BmiMessage &message)
{
    return message.length > 0 && message.buffer[message.length - 1] == '\n';
}

// With HALF_CLOSE=1, and for a content whose last line spamd would wait
// for.
StepResult half_close(Request &request)
{
    if (request.system.half_close == 0 && message_ends_a_line(request.message))
        return std::nullopt;
    if (request.verbose())
        debug_write_line("Performing SpamAssassin half close\n");
    // Over TLS too the FIN alone: a close_notify ends the session for
    // spamd, which then drops its answer; the request's length tells it
    // where the request ends.
    if (zel_shutdown(request.connection.socket(), SHUT_WR) != 0) {
        if (request.verbose())
            debug_write_line("Error performing half close\n");
        return Failure{kHalfCloseFailed, BMI_E_EXCHANGE};
    }
    return std::nullopt;
}

// The step has logged its line; the socket goes and the text stays.
BmiError fail(Request &request, const Failure &failure)
{
    request.connection.reset(); // tcp_sd has been -1 since the request began
    count_request_end(request.verdict, RequestEnd::failed);
    return fail_with(request.message.error_message, failure.text, failure.result);
}

using StepFunction = StepResult (*)(Request &);

constexpr std::array<StepFunction, 3> kRequestSteps{
    open_connection,
    send_request,
    half_close,
};

// What follows the connect, for the requests of a message of several
// groups, which are all connected before any is sent.
constexpr std::array<StepFunction, 2> kSendingSteps{
    send_request,
    half_close,
};

} // namespace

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

namespace {

BmiError run_request(BmiMessage *message, const Tell *tell)
{
    Request request{*message, *message, *message->system, Connection(), tell};
    message->tcp_sd = -1;
    for (StepFunction step : kRequestSteps)
        if (StepResult failure = step(request))
            return fail(request, *failure);
    request.connection.hand_to(*message);
    return 0;
}

} // namespace

BmiError send_message(BmiMessage *message) { return run_request(message, nullptr); }

BmiError connect_verdict_request(BmiMessage &message, BmiMessage &verdict, zel_deadline phase_end, bool waits_for_slot)
{
    Request request{message, verdict, *message.system, Connection(), nullptr, waits_for_slot};
    verdict.tcp_sd = -1;
    if (StepResult failure = open_connection_by(request, phase_end))
        return fail(request, *failure);
    request.connection.hand_to(verdict);
    return 0;
}

BmiError send_verdict_request(BmiMessage &message, BmiMessage &verdict)
{
    Request request{message, verdict, *message.system, adopt_connection(verdict), nullptr};
    for (StepFunction step : kSendingSteps)
        if (StepResult failure = step(request))
            return fail(request, *failure);
    request.connection.hand_to(verdict);
    return 0;
}

BmiError send_tell(BmiMessage *message, const Tell &tell) { return run_request(message, &tell); }

} // namespace mtacli

BMI_EXPORT BmiError bmiEndBody(BmiMessage *message)
{
    using namespace mtacli;
    if (message == nullptr)
        return BMI_E_BAD_ARGUMENT;
    if (message->tcp_sd >= 0)
        return BMI_E_BAD_ARGUMENT; // the request has gone already and its answer is waiting
    end_full_buffer(*message);
    if (const BmiError grouped = make_user_groups(*message); grouped != 0)
        return grouped;
    return send_verdict_requests(*message);
}
