// readiness_probe.h - whether any daemon of the served system answers,
// for /readyz.
//
// A probe asks each daemon "PING SPAMC/1.2" and takes "SPAMD/1.5 0 PONG"
// (any SPAMD/ version, code 0, PONG) as an answer: no mail is sent and
// spamd checks nothing.  One thread probes every kProbeEvery, daemon after
// daemon until one answers (the one that answered last first), each within
// kPingTimeout, so a scrape or a
// load balancer that asks /readyz many times a second costs the daemons
// nothing; the answer it reads is the last probe's.  Until the first
// probe has ended the milter is not ready.
//
// Daemons are named as the plug-in shows them ("127.0.0.1:783",
// "[::1]:783", "/run/spamd.sock").  With TLS=1 a PING in plain text would
// only make spamd drop the connection, and this side holds no TLS of its
// own: such a daemon answers when it takes the TCP connect.  With
// SOCKS_HOST the daemon is pinged at its own address, which only the
// SOCKS server may be able to reach.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bmimilter {

inline constexpr std::chrono::seconds kProbeEvery{5};
// Short, so that a stop never waits long for a probe under way.
inline constexpr std::chrono::milliseconds kPingTimeout{1000};

// One PING to the daemon shown as `shown`, within `timeout`; with
// `connect_only` the TCP connect alone.
bool daemon_answers_ping(const std::string &shown, std::chrono::milliseconds timeout, bool connect_only = false);

// What to probe: the served system's daemons, and whether they speak TLS.
struct ProbeTargets {
    std::vector<std::string> daemons;
    bool connect_only = false;
};

class ReadinessProbe {
public:
    // `daemons` names the daemons of the system served now; called on the
    // probe's thread.
    ReadinessProbe(std::function<ProbeTargets()> daemons, std::chrono::milliseconds every = kProbeEvery,
                   std::chrono::milliseconds timeout = kPingTimeout);
    ~ReadinessProbe(); // stops and joins the thread within a ping's time-out
    ReadinessProbe(const ReadinessProbe &) = delete;
    ReadinessProbe &operator=(const ReadinessProbe &) = delete;

    bool ready() const { return ready_.load(std::memory_order_relaxed); }

private:
    void run();

    std::function<ProbeTargets()> daemons_;
    std::chrono::milliseconds every_;
    std::chrono::milliseconds timeout_;
    std::atomic<bool> ready_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;              // under mutex_, for the wait
    std::atomic<bool> stop_seen_{false}; // the same, for the probe between daemons
    std::string last_answered_;          // the probe thread's own
    std::thread thread_;                 // last: started once everything it reads is made
};

} // namespace bmimilter
