// process_census.cpp - counts from /proc.
#include "process_census.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace load {
namespace {

// The scan sees its own descriptor too: with only the three standard streams open it counts 4 and
// returns 3. The dot test skips the "." and ".." entries.
long count_descriptors()
{
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr)
        return -1;
    long count = 0;
    while (const dirent *entry = readdir(directory))
        if (entry->d_name[0] != '.')
            count++;
    closedir(directory);
    return count - 1; // the directory's own descriptor
}

// The second field of statm is the resident size in pages, so 250 pages of 4096 bytes become 250 *
// 4 = 1000 KiB.
long resident_kib()
{
    std::FILE *file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr)
        return -1;
    long size = 0;
    long resident = -1;
    if (std::fscanf(file, "%ld %ld", &size, &resident) != 2)
        resident = -1;
    std::fclose(file);
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

constexpr unsigned kTimeWait = 0x06;

// Calls `row(local_port, remote_port)` for every TIME_WAIT row of
// /proc/net/tcp: "sl local_address rem_address st ...", addresses as hex
// "0100007F:1F90".  False when the table cannot be read.
template <typename Row> bool each_time_wait(Row row)
{
    std::FILE *file = std::fopen("/proc/net/tcp", "r");
    if (file == nullptr)
        return false;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (header) {
            header = false;
            continue;
        }
        unsigned local_address = 0, local_port = 0, remote_address = 0, remote_port = 0, state = 0;
        // The ports are printed in hex, so 1F90 is read as 8080 and compares directly with a port
        // number. The skipped row number is not counted by sscanf, hence 5; a line that does not
        // parse is passed over.
        if (std::sscanf(line, " %*u: %x:%x %x:%x %x", &local_address, &local_port, &remote_address, &remote_port,
                        &state) == 5 &&
            state == kTimeWait)
            row(local_port, remote_port);
    }
    std::fclose(file);
    return true;
}

// Counts into locals first, so an unreadable table leaves the census at -1, while 0 means that it
// was read and held no such socket.
void count_time_wait(std::uint16_t port, Census &census)
{
    long client = 0;
    long daemon = 0;
    long all = 0;
    const bool read = each_time_wait([&](unsigned local_port, unsigned remote_port) {
        all++;
        // A connection whose TIME_WAIT is on the client's end has the daemon's port as its remote
        // port. Rows with neither port count only towards the total.
        if (remote_port == port)
            client++;
        else if (local_port == port)
            daemon++;
    });
    if (!read)
        return;
    census.client_time_wait = client;
    census.daemon_time_wait = daemon;
    census.all_time_wait = all;
}

} // namespace

Census take_census(std::uint16_t daemon_port)
{
    Census census;
    // Each helper closes what it opened before the next one runs, so the census adds no descriptor
    // to its own count.
    census.descriptors = count_descriptors();
    census.resident_kib = resident_kib();
    count_time_wait(daemon_port, census);
    return census;
}

} // namespace load
