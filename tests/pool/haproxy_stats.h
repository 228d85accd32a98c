// haproxy_stats.h - what a running haproxy says about the servers of one
// backend, read from its stats socket (a local socket; "show stat").
//
// Each call opens the socket, asks once and reads the CSV answer to its
// end within a few seconds; a socket that cannot be reached, or an answer
// without the backend, gives an empty map.
#pragma once

#include <map>
#include <string>

namespace pool_testing {

struct ServerStats {
    std::string status;        // "UP", "DOWN", "UP 1/2", "DOWN 1/2", "MAINT", ...
    long total_sessions = 0;   // stot: connections handed to the server
    long current_sessions = 0; // scur
    long redispatched = 0;     // wredis: connections moved to another server after a failed connect
};

// The servers of `backend` (not its BACKEND line), by server name.
std::map<std::string, ServerStats> read_server_stats(const std::string &socket_path, const std::string &backend);

} // namespace pool_testing
