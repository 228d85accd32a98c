/*
 * Provides fixtures and probes that let tests observe their own process from outside the code
 * under test. LogCapture registers itself as the debug log's sink and keeps the lines under a
 * mutex, so they can be read while other threads log. TempDir ties a directory to an object's
 * lifetime. The remaining functions look at descriptors, the kernel's TCP table and the peers' env
 * files, and report failure through their return values.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mtahost.h"

namespace testing_support {

// The sink gets this object's address as its context, so the object must stay in place until the
// destructor unregisters it.
LogCapture::LogCapture() { debug_set_sink(&LogCapture::sink, this); }

LogCapture::~LogCapture() { debug_set_sink(nullptr, nullptr); }

void LogCapture::sink(const char *line, size_t length, void *context)
{
    auto *self = static_cast<LogCapture *>(context);
    std::lock_guard lock(self->mutex_);
    // The line is copied by its length, without relying on a terminating zero.
    self->lines_.emplace_back(line, length);
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::has(std::string_view line) const
{
    // Strips one line feed at most; the rest must match a whole stored line.
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    std::lock_guard lock(mutex_);
    for (const auto &l : lines_)
        if (l == line)
            return true;
    return false;
}

int LogCapture::count_containing(std::string_view fragment) const
{
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto &l : lines_)
        if (l.find(fragment) != std::string::npos)
            n++;
    return n;
}

void LogCapture::clear()
{
    std::lock_guard lock(mutex_);
    lines_.clear();
}

TempDir::TempDir()
{
    char pattern[] = "/tmp/mtacli-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    // When no directory can be made, /tmp itself is used, and the destructor's comparison keeps it
    // from being deleted.
    path_ = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (path_ != "/tmp")
        std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(std::string_view name, std::string_view content) const
{
    std::string file = path_ + "/" + std::string(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
}

int open_descriptor_count()
{
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (readdir(dir) != nullptr)
        n++;
    closedir(dir);
    // With descriptors 0, 1 and 2 open, the listing has ".", "..", 0, 1, 2 and the listing's own:
    // 6 - 3 = 3.
    return n - 3; // ".", ".." and the directory's own descriptor
}

DescriptorIdentity identify_descriptor(int fd)
{
    struct stat status {};
    // On failure the result keeps fd -1, which descriptor_was_closed() answers with false.
    if (::fstat(fd, &status) != 0)
        return {};
    return {fd, static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino)};
}

bool descriptor_was_closed(const DescriptorIdentity &before)
{
    if (before.fd < 0)
        return false; // nothing was open to begin with: the check proves nothing
    struct stat status {};
    if (::fstat(before.fd, &status) != 0)
        return true;
    // Either number differing is enough, as an inode number is unique only within its device.
    return static_cast<unsigned long long>(status.st_dev) != before.device ||
           static_cast<unsigned long long>(status.st_ino) != before.inode;
}

std::string peer_value(std::string_view peer, std::string_view key)
{
    std::ifstream in(std::string(MTACLI_PEER_DIR) + "/" + std::string(peer) + "/env");
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        // Splits at the first '=', so a value may contain more of them: "A=b=c" gives "b=c" for
        // key "A". The first matching line wins.
        if (eq != std::string::npos && std::string_view(line).substr(0, eq) == key)
            return line.substr(eq + 1);
    }
    return {};
}

bool tcp_closed_first(uint16_t port, uint16_t remote_port)
{
    std::FILE *table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr)
        return false;
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned local = 0, remote = 0, state = 0;
        // The table prints ports in hexadecimal, so 1F90 is read as 8080 and compares directly
        // with the host-order arguments. The heading line does not yield three fields and is
        // skipped.
        if (std::sscanf(line, " %*d: %*8x:%4x %*8x:%4x %2x", &local, &remote, &state) == 3 && local == port &&
            remote == remote_port && (state == 0x04 || state == 0x05 || state == 0x06 || state == 0x0B))
            found = true;
    }
    std::fclose(table);
    return found;
}

uint16_t local_port_of(int sd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    return ::getsockname(sd, reinterpret_cast<sockaddr *>(&address), &length) == 0 ? ntohs(address.sin_port) : 0;
}

} // namespace testing_support
