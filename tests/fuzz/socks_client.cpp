// socks_client.cpp - fuzz target: the SOCKS5 client's handshake on any
// replies.
//
// Input: a flags byte; with bit 0 a user name line follows, and with bit 1
// as well a password line (NUL bytes become '_', as the C interface cannot
// carry them); bit 2 names the daemon by host name instead of IPv4.  The
// rest is everything the server answers, queued before the handshake starts
// in the far end of a socket pair, which then ends its stream.  The near
// end stands for a socket already connected to the server, and the
// handshake runs on it exactly as zel_socks_connect runs it after its
// connect (mtahost::socks5_handshake).
//
// The replies are judged by a small model of the protocol, written from
// the RFCs and the errno table of mtahost.h, and the handshake must agree:
//  - 0 exactly when the model accepts the replies, and then exactly the
//    bytes of the replies taken out of the socket, none after them;
//  - otherwise -1 with the model's errno and exactly one log line;
//  - the bytes sent are exactly the messages of the steps reached, each
//    sent only after the reply before it (nothing sent ahead);
//  - a password with a '|' in it is never logged (no log format has one;
//    checked when the user name has none).
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "mtahost.h"
#include "socks5_handshake.h"

namespace {

constexpr const char *kServer = "socks.example:1080";
constexpr const char *kDaemonName = "spamd.example";
constexpr const char *kDaemonAddress = "127.0.0.1";
constexpr uint16_t kDaemonPort = 783;
constexpr size_t kMaxField = 255;

std::string without_nul(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c == '\0')
            c = '_';
    return out;
}

void collect_line(const char *line, size_t length, void *context)
{
    static_cast<std::vector<std::string> *>(context)->emplace_back(line, length);
}

int reply_code_errno(unsigned char code)
{
    switch (code) {
    case 2:
        return EACCES;
    case 3:
        return ENETUNREACH;
    case 4:
        return EHOSTUNREACH;
    case 6:
        return ETIMEDOUT;
    case 7:
    case 8:
        return EOPNOTSUPP;
    default:
        return ECONNREFUSED;
    }
}

// What the handshake should make of the replies.
struct Outcome {
    int error = 0;       // 0: connected
    size_t consumed = 0; // reply bytes a successful handshake takes
    std::string sent;    // the messages of every step reached
};

std::string byte_string(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

Outcome model(std::string_view reply, const char *user, const char *password, const char *daemon)
{
    Outcome out;
    size_t at = 0;
    auto have = [&](size_t count) { return reply.size() - at >= count; };
    auto byte = [&](size_t index) { return static_cast<unsigned char>(reply[at + index]); };
    auto fail = [&](int error) {
        out.error = error;
        return out;
    };

    out.sent = user != nullptr ? byte_string({5, 2, 0, 2}) : byte_string({5, 1, 0});
    if (!have(2))
        return fail(EPROTO);
    const unsigned char version = byte(0);
    const unsigned char method = byte(1);
    at += 2;
    if (version != 5)
        return fail(EPROTO);
    if (method == 0xFF)
        return fail(EACCES);
    if (method == 2 && user != nullptr) {
        const std::string pass = password != nullptr ? password : "";
        out.sent += static_cast<char>(1);
        out.sent += static_cast<char>(std::strlen(user));
        out.sent += user;
        out.sent += static_cast<char>(pass.size());
        out.sent += pass;
        if (!have(2))
            return fail(EPROTO);
        const unsigned char status = byte(1);
        at += 2;
        if (status != 0)
            return fail(EACCES);
    } else if (method != 0) {
        return fail(EPROTO);
    }

    out.sent += byte_string({5, 1, 0});
    in_addr ipv4{};
    if (inet_pton(AF_INET, daemon, &ipv4) == 1) {
        out.sent += static_cast<char>(1);
        out.sent.append(reinterpret_cast<const char *>(&ipv4), 4);
    } else {
        out.sent += static_cast<char>(3);
        out.sent += static_cast<char>(std::strlen(daemon));
        out.sent += daemon;
    }
    out.sent += byte_string({kDaemonPort >> 8, kDaemonPort & 0xFF});
    if (!have(4))
        return fail(EPROTO);
    const unsigned char head_version = byte(0);
    const unsigned char code = byte(1);
    const unsigned char type = byte(3);
    at += 4;
    if (head_version != 5)
        return fail(EPROTO);
    if (code != 0)
        return fail(reply_code_errno(code));
    size_t address = 0;
    if (type == 1) {
        address = 4;
    } else if (type == 4) {
        address = 16;
    } else if (type == 3) {
        if (!have(1))
            return fail(EPROTO);
        address = byte(0);
        at += 1;
    } else {
        return fail(EPROTO);
    }
    if (!have(address + 2))
        return fail(EPROTO);
    out.consumed = at + address + 2;
    return out;
}

std::string received_by_server(const fuzzing::SocketPair &pair)
{
    std::string bytes;
    char chunk[1024];
    for (;;) {
        const ssize_t got = recv(pair.far(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (got <= 0)
            return bytes;
        bytes.append(chunk, static_cast<size_t>(got));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzing::silence_debug_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzing::InputReader input(data, size);
    const uint8_t flags = input.byte();
    std::string user;
    std::string password;
    if (flags & 1)
        user = without_nul(input.line(kMaxField));
    if ((flags & 1) && (flags & 2))
        password = without_nul(input.line(kMaxField));
    // zel_socks_connect turns an empty user name into none before this.
    const char *user_arg = !user.empty() ? user.c_str() : nullptr;
    const char *password_arg = (flags & 2) ? password.c_str() : nullptr;
    const char *daemon = (flags & 4) ? kDaemonName : kDaemonAddress;
    const std::string_view reply = input.rest();

    fuzzing::SocketPair pair;
    pair.put(reply);
    pair.end_stream();
    std::vector<std::string> log;
    debug_set_sink(collect_line, &log);
    errno = 0;
    const int result = mtahost::socks5_handshake(pair.near(), kServer, daemon, htons(kDaemonPort), user_arg,
                                                 password_arg, zel_deadline_after(5));
    const int error = errno;
    debug_set_sink(nullptr, nullptr);

    const Outcome want = model(reply, user_arg, password_arg, daemon);
    FUZZ_REQUIRE(result == 0 || result == -1, "result %d", result);
    FUZZ_REQUIRE((result == 0) == (want.error == 0), "result %d, errno %d (%s); the model says errno %d", result, error,
                 std::strerror(error), want.error);
    if (result == 0) {
        FUZZ_REQUIRE(pair.waiting_for_near() == reply.size() - want.consumed, "%zu reply bytes left unread, want %zu",
                     pair.waiting_for_near(), reply.size() - want.consumed);
    } else {
        FUZZ_REQUIRE(error == want.error, "errno %d (%s), want %d (%s)", error, std::strerror(error), want.error,
                     std::strerror(want.error));
        FUZZ_REQUIRE(log.size() == 1, "%zu log lines for one failure", log.size());
    }
    const std::string sent = received_by_server(pair);
    FUZZ_REQUIRE(sent == want.sent, "sent %zu bytes, want %zu", sent.size(), want.sent.size());
    // No log format has a '|'; with none in the user name either, a '|'
    // in a log line can only come from the password.
    if (password.find('|') != std::string::npos && user.find('|') == std::string::npos)
        for (const std::string &line : log)
            FUZZ_REQUIRE(line.find(password) == std::string::npos, "the password is in the log: %s", line.c_str());
    return 0;
}
