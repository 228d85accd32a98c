// socks5.cpp - a SOCKS version 5 client (RFC 1928, username/password of
// RFC 1929) for connecting a socket to a daemon through a proxy.
//
// Contract
//  - The exchange is strictly one message, then its whole reply: some
//    servers take one receive as one message, so nothing is sent ahead.
//    Every reply is read to its exact length, the CONNECT reply's from the
//    address type the server put in it (IPv4, domain or IPv6).
//  - zel_socks_connect: the connect to the server and every send are
//    bounded by the socket's time-out; all the replies together by one more
//    time-out from the moment the server is connected.
//    zel_socks_connect_by: the connect to the server, every send and every
//    reply by the caller's one deadline.  A time-out shows as ETIMEDOUT.
//  - Limits: user name, password and daemon name at most 255 bytes each,
//    checked before anything is resolved or sent.  An empty user name
//    offers no authentication, as there is nothing to send.
//  - Every failure returns -1 with errno set and writes exactly one debug
//    line naming the step, the server and, where there is one, the reply
//    code.  The password is never written anywhere but to the server.
//
//  errno on failure
//    EINVAL        a missing argument, a port outside 0..65535
//    ENAMETOOLONG  a user name, password or daemon name over 255 bytes
//    EHOSTUNREACH  the SOCKS server's name cannot be resolved
//    (connect's)   the SOCKS server cannot be reached
//    ETIMEDOUT     a send or reply took longer than the time-out
//    EPROTO        a reply that is not SOCKS5, cut short, or picks a method
//                  that was not offered
//    EACCES        no acceptable method, or authentication refused
//    from the CONNECT reply code: ECONNREFUSED (refused, general failure),
//    EACCES (not allowed), ENETUNREACH, EHOSTUNREACH, ETIMEDOUT (TTL
//    expired), EOPNOTSUPP (command or address type not supported)
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "blanks.h"
#include "debug_log.h"
#include "mtahost.h"
#include "socks5_handshake.h"

namespace {

constexpr int kDefaultSocksPort = 1080;
constexpr size_t kMaxField = 255;

constexpr unsigned char kSocksVersion = 5;
constexpr unsigned char kMethodNone = 0x00;
constexpr unsigned char kMethodUserPassword = 0x02;
constexpr unsigned char kNoAcceptableMethod = 0xFF;
constexpr unsigned char kAuthVersion = 1;
constexpr unsigned char kCommandConnect = 1;
constexpr unsigned char kAddressIpv4 = 1;
constexpr unsigned char kAddressDomain = 3;
constexpr unsigned char kAddressIpv6 = 4;

// One outgoing message.  The largest is the authentication request:
// 3 bytes and two fields of at most 255.
struct Message {
    unsigned char bytes[3 + 2 * kMaxField];
    size_t size = 0;

    void add(unsigned char byte) { bytes[size++] = byte; }
    void add(std::string_view text)
    {
        std::memcpy(bytes + size, text.data(), text.size());
        size += text.size();
    }
};

// What the steps of one exchange share.
struct Exchange {
    int sd;
    const char *server_host;
    int server_port;
    char server[300];           // "host:port", for log lines
    char daemon[kMaxField + 1]; // the daemon's text, blanks removed
    int daemon_port;            // host order, for log lines
    in_port_t daemon_port_net;  // as it goes on the wire
    const char *user;           // null: only "no authentication" is offered
    const char *password;
    // Every reply of the handshake comes by this one deadline, so a server
    // that drips its replies byte by byte cannot stretch the handshake.
    zel_deadline replies_by = ZEL_NO_DEADLINE;
    // Null: each send within the socket's own time-out.  Otherwise every
    // send by this deadline.
    const zel_deadline *sends_by = nullptr;
};

// Log the step's one line, then set errno: the log may touch errno.
__attribute__((format(printf, 2, 3))) bool fail(int error, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    debug_write_line_v(format, args);
    va_end(args);
    errno = error;
    return false;
}

using mtahost::is_blank;

// Length of `text` without its blanks.
size_t length_without_blanks(const char *text)
{
    size_t length = 0;
    for (; *text != '\0'; text++)
        length += is_blank(*text) ? 0 : 1;
    return length;
}

void copy_without_blanks(const char *text, char *target)
{
    for (; *text != '\0'; text++)
        if (!is_blank(*text))
            *target++ = *text;
    *target = '\0';
}

bool check_arguments(const char *socks_host, const char *daemon_host, const char *user, const char *password,
                     int socks_port, const sockaddr *address, socklen_t length)
{
    if (socks_host == nullptr || *socks_host == '\0')
        return fail(EINVAL, "SOCKS5 connect: no SOCKS server named");
    if (daemon_host == nullptr || length_without_blanks(daemon_host) == 0)
        return fail(EINVAL, "SOCKS5 connect through %s: no daemon named", socks_host);
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return fail(EINVAL, "SOCKS5 connect to %s: no daemon address record", daemon_host);
    if (socks_port < 0 || socks_port > 65535)
        return fail(EINVAL, "SOCKS5 connect through %s: port %d out of range", socks_host, socks_port);
    if (length_without_blanks(daemon_host) > kMaxField)
        return fail(ENAMETOOLONG, "SOCKS5 connect through %s: daemon name longer than %zu bytes", socks_host,
                    kMaxField);
    if (user != nullptr && std::strlen(user) > kMaxField)
        return fail(ENAMETOOLONG, "SOCKS5 connect through %s: user name longer than %zu bytes", socks_host, kMaxField);
    if (user != nullptr && password != nullptr && std::strlen(password) > kMaxField)
        return fail(ENAMETOOLONG, "SOCKS5 connect through %s: password longer than %zu bytes", socks_host, kMaxField);
    return true;
}

// `connect_by` null: within the socket's own time-out.
bool connect_to_server(const Exchange &x, const zel_deadline *connect_by)
{
    int res_errno = 0;
    hostent *entry = zel_gethostbyname(x.server_host, &res_errno);
    if (entry == nullptr || entry->h_addr_list[0] == nullptr)
        return fail(EHOSTUNREACH, "SOCKS5 cannot find SOCKS server %s, res_errno=%d", x.server_host, res_errno);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(x.server_port));
    std::memcpy(&server.sin_addr, entry->h_addr_list[0], sizeof server.sin_addr);
    const auto *to = reinterpret_cast<const sockaddr *>(&server);
    const int status = connect_by != nullptr ? zel_connect_by(x.sd, to, sizeof server, *connect_by)
                                             : zel_connect(x.sd, to, sizeof server);
    if (status != 0) {
        int error = errno;
        return fail(error, "SOCKS5 cannot connect to SOCKS server %s: %s", x.server, std::strerror(error));
    }
    return true;
}

// A time-out of the socket layer shows as EAGAIN; to the caller of a
// connect it is ETIMEDOUT.
int connect_error(int error) { return error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error; }

bool send_whole(const Exchange &x, const Message &message, const char *step)
{
    const iovec whole{const_cast<unsigned char *>(message.bytes), message.size};
    const ssize_t sent = x.sends_by != nullptr ? zel_send_parts_by(x.sd, &whole, 1, *x.sends_by, nullptr)
                                               : zel_send(x.sd, message.bytes, message.size, 0);
    if (sent == static_cast<ssize_t>(message.size))
        return true;
    int error = connect_error(errno);
    return fail(error, "SOCKS5 %s to %s failed: %s", step, x.server, std::strerror(error));
}

bool receive_whole(const Exchange &x, unsigned char *data, size_t length, const char *step)
{
    size_t got = 0;
    while (got < length) {
        ssize_t n = zel_recv_by(x.sd, data + got, length - got, 0, x.replies_by);
        if (n == 0)
            return fail(EPROTO, "SOCKS5 %s reply from %s cut short after %zu bytes", step, x.server, got);
        if (n < 0) {
            int error = connect_error(errno);
            return fail(error, "SOCKS5 %s reply from %s failed: %s", step, x.server, std::strerror(error));
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool authenticate(const Exchange &x)
{
    std::string_view user(x.user);
    std::string_view password(x.password != nullptr ? x.password : "");
    Message request;
    request.add(kAuthVersion);
    request.add(static_cast<unsigned char>(user.size()));
    request.add(user);
    request.add(static_cast<unsigned char>(password.size()));
    request.add(password);
    if (!send_whole(x, request, "authentication"))
        return false;
    unsigned char reply[2];
    if (!receive_whole(x, reply, sizeof reply, "authentication"))
        return false;
    // Servers differ in the version byte they answer with; only the status
    // says whether we are in.
    if (reply[1] != 0)
        return fail(EACCES, "SOCKS5 authentication of user %s refused by %s: reply code %d", x.user, x.server,
                    reply[1]);
    return true;
}

bool negotiate_method(const Exchange &x)
{
    Message greeting;
    greeting.add(kSocksVersion);
    greeting.add(static_cast<unsigned char>(x.user != nullptr ? 2 : 1));
    greeting.add(kMethodNone);
    if (x.user != nullptr)
        greeting.add(kMethodUserPassword);
    if (!send_whole(x, greeting, "greeting"))
        return false;
    unsigned char reply[2];
    if (!receive_whole(x, reply, sizeof reply, "greeting"))
        return false;
    if (reply[0] != kSocksVersion)
        return fail(EPROTO, "SOCKS5 greeting reply from %s is not SOCKS5: version %d", x.server, reply[0]);
    unsigned char method = reply[1];
    if (method == kNoAcceptableMethod)
        return fail(EACCES, "SOCKS5 server %s accepts none of the offered methods: reply code %d", x.server, method);
    if (method == kMethodNone)
        return true;
    if (method == kMethodUserPassword && x.user != nullptr)
        return authenticate(x);
    return fail(EPROTO, "SOCKS5 server %s chose method %d, which was not offered: reply code %d", x.server, method,
                method);
}

int reply_code_error(unsigned char code)
{
    switch (code) {
    case 2:
        return EACCES; // not allowed by the server's rules
    case 3:
        return ENETUNREACH;
    case 4:
        return EHOSTUNREACH;
    case 6:
        return ETIMEDOUT; // TTL expired
    case 7:
    case 8:
        return EOPNOTSUPP; // command or address type not supported
    default:
        return ECONNREFUSED; // refused, general failure, or a code we do not know
    }
}

// The bound address closes the reply; its length depends on its type.
bool read_bound_address(const Exchange &x, unsigned char type)
{
    unsigned char address[kMaxField + 2];
    size_t length = 0;
    if (type == kAddressIpv4) {
        length = 4;
    } else if (type == kAddressIpv6) {
        length = 16;
    } else if (type == kAddressDomain) {
        unsigned char name_length = 0;
        if (!receive_whole(x, &name_length, 1, "connect"))
            return false;
        length = name_length;
    } else {
        return fail(EPROTO, "SOCKS5 connect reply from %s has unknown address type %d", x.server, type);
    }
    return receive_whole(x, address, length + 2, "connect"); // address and port
}

bool request_connect(const Exchange &x)
{
    Message request;
    request.add(kSocksVersion);
    request.add(kCommandConnect);
    request.add(0); // reserved
    in_addr ipv4{};
    if (inet_pton(AF_INET, x.daemon, &ipv4) == 1) {
        request.add(kAddressIpv4);
        request.add(std::string_view(reinterpret_cast<const char *>(&ipv4), sizeof ipv4));
    } else {
        std::string_view name(x.daemon);
        request.add(kAddressDomain);
        request.add(static_cast<unsigned char>(name.size()));
        request.add(name);
    }
    request.add(std::string_view(reinterpret_cast<const char *>(&x.daemon_port_net), 2));
    if (!send_whole(x, request, "connect"))
        return false;

    unsigned char head[4]; // version, reply code, reserved, address type
    if (!receive_whole(x, head, sizeof head, "connect"))
        return false;
    if (head[0] != kSocksVersion)
        return fail(EPROTO, "SOCKS5 connect reply from %s is not SOCKS5: version %d", x.server, head[0]);
    if (head[1] != 0)
        return fail(reply_code_error(head[1]), "SOCKS5 connect to %s:%d refused by %s: reply code %d", x.daemon,
                    x.daemon_port, x.server, head[1]);
    return read_bound_address(x, head[3]);
}

} // namespace

int mtahost::socks5_handshake(int sd, const char *server, const char *daemon_host, in_port_t daemon_port_net,
                              const char *user, const char *password, zel_deadline replies_by,
                              const zel_deadline *sends_by)
{
    Exchange x{};
    x.sd = sd;
    std::snprintf(x.server, sizeof x.server, "%s", server);
    copy_without_blanks(daemon_host, x.daemon);
    x.daemon_port_net = daemon_port_net;
    x.daemon_port = ntohs(daemon_port_net);
    x.user = user;
    x.password = password;
    x.replies_by = replies_by;
    x.sends_by = sends_by;
    return negotiate_method(x) && request_connect(x) ? 0 : -1;
}

namespace {

// Both forms of the connect: `whole_by` null bounds the connect and each
// send by the socket's time-out and the replies by one more from the
// connect on; otherwise every step comes by *whole_by.
int socks_connect(int sd, const char *socks_host, const char *daemon_host, const char *user, const char *password,
                  int socks_port, const struct sockaddr *address, socklen_t length, const zel_deadline *whole_by)
{
    // With no name to send there is nothing to authenticate with.
    if (user != nullptr && *user == '\0')
        user = nullptr;
    if (!check_arguments(socks_host, daemon_host, user, password, socks_port, address, length))
        return -1;
    Exchange x{};
    x.sd = sd;
    x.server_host = socks_host;
    x.server_port = socks_port == 0 ? kDefaultSocksPort : socks_port;
    std::snprintf(x.server, sizeof x.server, "%.255s:%d", socks_host, x.server_port);
    sockaddr_in daemon{};
    std::memcpy(&daemon, address, sizeof daemon);

    if (!connect_to_server(x, whole_by))
        return -1;
    const zel_deadline replies_by = whole_by != nullptr ? *whole_by : zel_socket_deadline(sd);
    return mtahost::socks5_handshake(sd, x.server, daemon_host, daemon.sin_port, user, password, replies_by, whole_by);
}

} // namespace

extern "C" MTAHOST_API int zel_socks_connect(int sd, const char *socks_host, const char *daemon_host, const char *user,
                                             const char *password, int socks_port, const struct sockaddr *address,
                                             socklen_t length)
{
    return socks_connect(sd, socks_host, daemon_host, user, password, socks_port, address, length, nullptr);
}

extern "C" MTAHOST_API int zel_socks_connect_by(int sd, const char *socks_host, const char *daemon_host,
                                                const char *user, const char *password, int socks_port,
                                                const struct sockaddr *address, socklen_t length, zel_deadline deadline)
{
    return socks_connect(sd, socks_host, daemon_host, user, password, socks_port, address, length, &deadline);
}
