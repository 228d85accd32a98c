/*
 * Runs a scripted SOCKS5 server on one background thread, which accepts a client, serves it to the
 * end and only then accepts the next. For a client, serve() reads one message, stores what arrived
 * and plays the scripted reply; a false from any of these steps ends the connection. The waiting
 * loops poll or sleep in short slices and ask stopping() in between, so destruction or the
 * deadline gets them out. The records in received_ are shared with the test's thread under mutex_,
 * while the copy being filled belongs to the server thread.
 */
#include "scripted_socks.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "loopback_socket.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut in slices so that a stop is seen within 50 ms.
constexpr int kPollSliceMs = 50;
// How long the server watches for bytes a client sent ahead of a reply.
constexpr auto kEarlyWindow = std::chrono::milliseconds(30);

std::string reply_head(unsigned char code, unsigned char type)
{
    // The braces choose the initializer-list constructor, so the string holds exactly four bytes,
    // the zero included.
    return std::string{'\x05', static_cast<char>(code), '\x00', static_cast<char>(type)};
}

// High byte first, as on the wire: 0x1f * 256 + 0x90 = 7936 + 144 = 8080.
const std::string kBoundPort("\x1f\x90", 2); // 8080

} // namespace

std::string ScriptedSocks::ipv4_reply(unsigned char code)
{
    return reply_head(code, 1) + std::string("\x7f\x00\x00\x01", 4) + kBoundPort;
}

std::string ScriptedSocks::domain_reply(unsigned char code, const std::string &name)
{
    // The name's length goes out as one byte, so a name must stay within 255 bytes; 256 would be
    // announced as 0.
    return reply_head(code, 3) + static_cast<char>(name.size()) + name + kBoundPort;
}

std::string ScriptedSocks::ipv6_reply(unsigned char code)
{
    return reply_head(code, 4) + std::string(15, '\0') + '\x01' + kBoundPort;
}

// The lifetime is read from the member script_, not from the parameter, which has been moved from
// by then. This relies on script_ being declared before deadline_.
ScriptedSocks::ScriptedSocks(Script script)
    : script_(std::move(script)), deadline_(Clock::now() + script_.lifetime),
      listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    const uint16_t port = bind_to_loopback(listener_.get());
    // port_ stays 0 when binding or listening fails, and run() then returns at once. The thread is
    // started even so, which lets the destructor join without a check.
    if (port != 0 && listen(listener_.get(), 8) == 0)
        port_ = port;
    thread_ = std::thread([this] { run(); });
}

ScriptedSocks::~ScriptedSocks()
{
    // The flag must be set before the join, which would otherwise last until the lifetime runs
    // out.
    stop_ = true;
    thread_.join();
}

int ScriptedSocks::connections() const
{
    // Counts a connection from its acceptance on, even while it is still being served.
    std::lock_guard lock(mutex_);
    return static_cast<int>(received_.size());
}

ScriptedSocks::Received ScriptedSocks::received(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    return index < received_.size() ? received_[index] : Received{};
}

void ScriptedSocks::store(std::size_t index, const Received &record)
{
    // The index stays valid because entries are added and never removed.
    std::lock_guard lock(mutex_);
    received_[index] = record;
}

bool ScriptedSocks::stopping() const { return stop_ || Clock::now() >= deadline_; }

void ScriptedSocks::run()
{
    if (port_ == 0)
        return;
    while (!stopping()) {
        pollfd entry{listener_.get(), POLLIN, 0};
        // A time-out and a failed poll both lead back to the stopping() check.
        if (poll(&entry, 1, kPollSliceMs) <= 0)
            continue;
        const mtahost::Descriptor client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.is_open())
            continue;
        std::size_t index = 0;
        {
            // The lock ends with this block: serve() calls store(), which takes the same mutex and
            // would deadlock if it were still held.
            std::lock_guard lock(mutex_);
            index = received_.size();
            received_.emplace_back();
        }
        serve(client.get(), index);
    }
}

// Appends exactly `count` bytes to `out`, or returns false on end of stream, error or stop. Bytes
// that came before a failure stay in `out`, so a cut-off message is still recorded. A count of 0
// succeeds without touching the socket.
bool ScriptedSocks::read_exact(int fd, std::string *out, std::size_t count)
{
    char buffer[512];
    while (count > 0 && !stopping()) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, kPollSliceMs) <= 0)
            continue;
        // Asking for no more than is still wanted leaves anything sent ahead in the socket, where
        // note_early_bytes() can find it.
        ssize_t n = recv(fd, buffer, std::min(count, sizeof buffer), 0);
        if (n <= 0)
            return false;
        out->append(buffer, static_cast<std::size_t>(n));
        count -= static_cast<std::size_t>(n);
    }
    return count == 0;
}

void ScriptedSocks::note_early_bytes(int client, Received *record)
{
    pollfd entry{client, POLLIN, 0};
    char byte = 0;
    // The peek leaves the byte for the next read. poll also reports a closed connection as
    // readable, so only a positive recv counts as early data. The flag is never cleared, so one
    // early message marks the whole connection.
    if (poll(&entry, 1, static_cast<int>(kEarlyWindow.count())) > 0 &&
        recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
        record->early_bytes = true;
}

// False when the connection ends with this reply.
bool ScriptedSocks::play(int client, const Reply &reply)
{
    if (reply.in_pieces) {
        for (char byte : reply.bytes) {
            // The pause follows the last byte too: a 10-byte IPv4 reply with a gap of 30 ms takes
            // at least 300 ms.
            if (!send_all(client, std::string_view(&byte, 1)) || !pause_unless_stopped(reply.gap))
                return false;
        }
    } else if (!send_all(client, reply.bytes)) {
        return false;
    }
    if (reply.then == Reply::Then::close)
        return false;
    if (reply.then == Reply::Then::stall) {
        hold_until_closed(client);
        return false;
    }
    if (reply.then == Reply::Then::hold) {
        hold_until_stopped();
        return false;
    }
    return true;
}

// False when the server stopped during the pause.
bool ScriptedSocks::pause_unless_stopped(std::chrono::milliseconds pause)
{
    const auto until = Clock::now() + pause;
    // A pause of 120 ms is slept as about 50, 50 and 20 ms, so a stop does not have to wait for
    // its end.
    while (!stopping() && Clock::now() < until)
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(kPollSliceMs)));
    return !stopping();
}

void ScriptedSocks::hold_until_stopped()
{
    while (!stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
}

void ScriptedSocks::hold_until_closed(int client)
{
    char buffer[512];
    while (!stopping()) {
        pollfd entry{client, POLLIN, 0};
        if (poll(&entry, 1, kPollSliceMs) <= 0)
            continue;
        // Data is read and dropped. A client that merely shuts its sending side also ends the
        // wait, since recv then returns 0; hold_until_stopped() never looks at the socket and so
        // outlasts that.
        if (recv(client, buffer, sizeof buffer, 0) <= 0)
            return;
    }
}

bool ScriptedSocks::read_greeting(int client, std::string *out)
{
    // The second length is evaluated only after the first read succeeded, so index 1 exists. The
    // cast keeps a byte of 0x80 or more from becoming a negative char and then a huge count.
    return read_exact(client, out, 2) && read_exact(client, out, static_cast<unsigned char>((*out)[1]));
}

bool ScriptedSocks::read_authentication(int client, std::string *out)
{
    // back() is the password length just read. For 01 03 "abc" 02 "xy" the reads take 2, 3, 1 and
    // 2 bytes.
    return read_exact(client, out, 2) && read_exact(client, out, static_cast<unsigned char>((*out)[1])) &&
           read_exact(client, out, 1) && read_exact(client, out, static_cast<unsigned char>(out->back()));
}

bool ScriptedSocks::read_request(int client, std::string *out)
{
    if (!read_exact(client, out, 4))
        return false;
    bool address_read = false;
    // The address type decides how much follows; an unknown one gives no length, so reading stops
    // with the four head bytes recorded. A nine-byte domain name makes 4 + 1 + 9 + 2 = 16 bytes in
    // all.
    switch ((*out)[3]) {
    case 1:
        address_read = read_exact(client, out, 4);
        break;
    case 3:
        address_read = read_exact(client, out, 1) && read_exact(client, out, static_cast<unsigned char>(out->back()));
        break;
    case 4:
        address_read = read_exact(client, out, 16);
        break;
    default:
        break;
    }
    return address_read && read_exact(client, out, 2);
}

void ScriptedSocks::serve(int client, std::size_t index)
{
    Received record;
    // Read one message whole, record it, then answer it; false when the
    // connection ends here.
    auto step = [&](bool (ScriptedSocks::*read)(int, std::string *), std::string *field, const Reply &reply) {
        bool whole = (this->*read)(client, field);
        if (whole)
            note_early_bytes(client, &record);
        // Stored before the reply goes out, so a test that has seen the reply finds the message
        // recorded. An incomplete message is stored as well.
        store(index, record);
        return whole && play(client, reply);
    };
    if (!step(&ScriptedSocks::read_greeting, &record.greeting, script_.greeting))
        return;
    const std::string &chosen = script_.greeting.bytes;
    // The scripted reply decides this, whatever methods the client offered. The size check covers
    // replies too short to name a method.
    bool authenticate = chosen.size() >= 2 && chosen[1] == '\x02';
    if (authenticate && !step(&ScriptedSocks::read_authentication, &record.authentication, script_.authentication))
        return;
    if (!step(&ScriptedSocks::read_request, &record.request, script_.connect))
        return;
    if (script_.relay_port != 0)
        relay(client);
    else
        hold_until_closed(client);
}

void ScriptedSocks::relay(int client)
{
    const mtahost::Descriptor target(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connect_to_loopback(target.get(), script_.relay_port))
        return;
    // Each direction runs until its source ends; the end is passed on as
    // a half-close, so the other direction keeps going.
    bool open[2] = {true, true}; // client->target, target->client
    int from[2] = {client, target.get()};
    int to[2] = {target.get(), client};
    char buffer[16 * 1024];
    while ((open[0] || open[1]) && !stopping()) {
        // A finished direction asks for no events, but poll can still report a hang-up or error on
        // its socket; the open[i] test below skips those.
        pollfd entries[2] = {{client, static_cast<short>(open[0] ? POLLIN : 0), 0},
                             {target.get(), static_cast<short>(open[1] ? POLLIN : 0), 0}};
        if (poll(entries, 2, kPollSliceMs) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (!open[i] || entries[i].revents == 0)
                continue;
            ssize_t n = recv(from[i], buffer, sizeof buffer, 0);
            if (n > 0 && send_all(to[i], std::string_view(buffer, static_cast<std::size_t>(n))))
                continue;
            // Reached at end of stream, on a receive error and on a failed send. If the client
            // half-closes, the target sees the end while its answer still flows back.
            shutdown(to[i], SHUT_WR);
            open[i] = false;
        }
    }
}

} // namespace testing_support
