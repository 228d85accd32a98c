// quiet_log.h - the debug log silenced for a while, its lines collected.
//
// While a QuietLog lives, the host layer's debug log writes to /dev/null
// and every line it would have written is handed to the collector instead,
// so a reader's complaints can be shown once, in the caller's own words.
// When it ends, the log goes back to standard error.  Not for use while
// other threads log: the debug log is the process's.
#pragma once

#include <string>
#include <vector>

namespace hostkit {

class QuietLog {
public:
    // `lines` must outlive the QuietLog.
    explicit QuietLog(std::vector<std::string> *lines);
    ~QuietLog();
    QuietLog(const QuietLog &) = delete;
    QuietLog &operator=(const QuietLog &) = delete;
};

} // namespace hostkit
