// spamc_client.h - Debian's spamc started for one message, as an
// administrator's script would run it.
//
// `spamc -d HOST -p PORT -c < FILE` through posix_spawn, with standard
// output and error on /dev/null, waited for with wait4 so its CPU time is
// known.  With -c spamc exits 0 for ham and 1 for spam; any other status,
// or a spawn that failed, is a failure.
//
// Limits: the message is read from a file (spamc reads its standard
// input); no time-out beyond spamc's own.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>

namespace compare {

struct SpamcRun {
    bool ok = false;
    bool spam = false;
    rusage usage{}; // the spamc process's own
};

SpamcRun run_spamc(const std::string &spamc, const std::string &host, std::uint16_t port,
                   const std::string &message_file);

} // namespace compare
