// test_support.h - small fixtures every test program uses: the debug log
// captured through the host's sink, temporary files, a count of the
// process's open descriptors, and the addresses of the real peers that the
// CTest fixtures started.
#pragma once

#include <mutex>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Captures every debug-log line (without timestamp) while it lives.  Only
// one may live at a time; it restores "no sink" when it goes.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const;
    // True when some line equals `line` exactly (a trailing "\n" in the
    // argument is ignored, as the log stores lines without it).
    bool has(std::string_view line) const;
    // Number of lines that contain `fragment`.
    int count_containing(std::string_view fragment) const;
    void clear();

private:
    static void sink(const char *line, size_t length, void *context);
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A private directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // Write `content` to a file in the directory and return its path.
    std::string write(std::string_view name, std::string_view content) const;

private:
    std::string path_;
};

// Number of descriptors open in this process now.
int open_descriptor_count();

// A descriptor as it is now: its number and the file it refers to.  Checking
// the number alone races with any thread that opens a file afterwards and
// gets the same number back; the identity tells the two apart.
struct DescriptorIdentity {
    int fd = -1;
    unsigned long long device = 0;
    unsigned long long inode = 0;
};
DescriptorIdentity identify_descriptor(int fd);
// True when the descriptor no longer refers to the file it did: closed, or
// its number since reused for another file.
bool descriptor_was_closed(const DescriptorIdentity &before);

// Whether this machine's side of the loopback TCP connection from local
// port `port` to `remote_port` closed first: its FIN went before the
// peer's, so the socket sits in FIN_WAIT1, FIN_WAIT2, CLOSING or TIME_WAIT
// in /proc/net/tcp.  A side that closed second is in LAST_ACK or gone.
// Both ports are matched, so that no other connection counts.
bool tcp_closed_first(uint16_t port, uint16_t remote_port);
// The local port of a connected IPv4 socket; 0 when it has none.
uint16_t local_port_of(int sd);

// A value that a peer's start script wrote to MTACLI_PEER_DIR/<peer>/env
// as KEY=VALUE; empty when the file or key is missing.
std::string peer_value(std::string_view peer, std::string_view key);

} // namespace testing_support
