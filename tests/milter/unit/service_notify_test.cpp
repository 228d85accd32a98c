// What bmimilter tells systemd, read from a notify socket of the test's
// own, as systemd reads it: each moment's state with a STATUS line, the
// reloads numbered so that a reload's outcome is told from the one before,
// and nothing at all without NOTIFY_SOCKET.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "mtahost.hpp"
#include "service_notify.h"

namespace {

using bmimilter::ServiceNotice;

// A datagram socket in a directory of its own, named by NOTIFY_SOCKET while
// the fixture lives.
class NotifySocket {
public:
    NotifySocket()
    {
        char dir[] = "/tmp/bmimilter-notify-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return;
        dir_ = dir;
        path_ = dir_ + "/notify";
        socket_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (bind(socket_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            socket_.reset();
        setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~NotifySocket()
    {
        unsetenv("NOTIFY_SOCKET");
        socket_.reset();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool ready() const { return socket_.is_open(); }
    // The next message, or "" when none comes within a second.
    std::string next() const
    {
        pollfd wait{socket_.get(), POLLIN, 0};
        if (poll(&wait, 1, 1000) != 1)
            return "";
        char buffer[4096];
        const ssize_t got = recv(socket_.get(), buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }

private:
    std::string dir_;
    std::string path_;
    mtahost::Descriptor socket_;
};

constexpr const char *kSocket = "local:/var/spool/postfix/bmimilter/bmimilter.sock";
constexpr const char *kOptions = "/etc/bmimilter/spamassassin.options";
const std::string kServing = std::string("Listening on ") + kSocket + ", options from " + kOptions;

TEST(ServiceNotice, EachMomentSendsItsStateWithAStatusLine)
{
    NotifySocket manager;
    ASSERT_TRUE(manager.ready());
    ServiceNotice notice(kSocket, kOptions);

    notice.ready();
    EXPECT_EQ(manager.next(), "READY=1\nMAINPID=" + std::to_string(getpid()) + "\nSTATUS=" + kServing);
    notice.reloading();
    EXPECT_EQ(manager.next(), std::string("RELOADING=1\nSTATUS=Reloading ") + kOptions);
    notice.reloaded();
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=" + kServing + "; reload 1 took " + kOptions);
    notice.reloading();
    EXPECT_EQ(manager.next(), std::string("RELOADING=1\nSTATUS=Reloading ") + kOptions);
    notice.reload_refused("HOST is not set\nin the file");
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=" + kServing + "; reload 2 refused " + kOptions +
                                  " (HOST is not set in the file), the options before it serve")
        << "a reason of two lines is one STATUS line";
    notice.stopping(3);
    EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=Stopping, 3 messages in flight");
}

TEST(ServiceNotice, TwoRefusalsOfOneFileGiveTwoStatusTexts)
{
    // bmimilter-reload waits for the STATUS to change: the same refusal
    // twice must still read differently.
    NotifySocket manager;
    ASSERT_TRUE(manager.ready());
    ServiceNotice notice(kSocket, kOptions);
    notice.reload_refused("no HOST");
    const std::string first = manager.next();
    notice.reload_refused("no HOST");
    const std::string second = manager.next();
    EXPECT_NE(first, second);
    EXPECT_NE(second.find("reload 2 refused"), std::string::npos) << second;
}

TEST(ServiceNotice, WithoutANotifySocketNothingIsSentAndNothingFails)
{
    NotifySocket elsewhere;
    ASSERT_TRUE(elsewhere.ready());
    unsetenv("NOTIFY_SOCKET");
    ServiceNotice notice(kSocket, kOptions);
    notice.ready();
    notice.reloading();
    notice.reloaded();
    notice.stopping(0);
    EXPECT_EQ(elsewhere.next(), "");
}

} // namespace
