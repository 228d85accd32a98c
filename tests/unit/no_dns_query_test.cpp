// No look-up leaves the machine for a HOST that cannot name a host, from
// the plug-in or from bmicheck --check.  bmicheck runs once per options
// file in a network namespace of its own (nothing it sends can leave), under
// strace; every connect and sendto it makes is in the trace, and a query
// shows as one to port 53 (glibc's stub resolver, to the name server of
// /etc/resolv.conf) or to a local resolver socket (nscd, systemd-resolved).
// Control rows of valid form must show a query, so the test proves it can
// see one.  Needs root (or user namespaces) and strace; skipped otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "odd_hosts.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using testing_support::TempDir;
using tool_testing::run_program;

const char *const kUnshare = "/usr/bin/unshare";
const char *const kStrace = "/usr/bin/strace";

// Why the namespace and the trace cannot be had here; empty when they can.
std::string why_not_usable()
{
    if (access(kUnshare, X_OK) != 0 || access(kStrace, X_OK) != 0)
        return "unshare (util-linux) or strace is not installed";
    if (access(BMICHECK_PATH, X_OK) != 0)
        return std::string("bmicheck is not built at ") + BMICHECK_PATH;
    const auto probe = run_program(kUnshare, {"-n", kStrace, "-f", "-o", "/dev/null", "/bin/true"}, "", 30);
    if (probe.exit_status != 0)
        return "unshare -n strace does not run here (not root, or ptrace refused): " + probe.err;
    return "";
}

// The trace lines that show a name query.
std::vector<std::string> query_lines(const std::string &trace_path)
{
    std::vector<std::string> found;
    std::ifstream trace(trace_path);
    for (std::string line; std::getline(trace, line);) {
        const bool to_port_53 = line.find("htons(53)") != std::string::npos;
        const bool to_resolver_socket =
            line.find("sun_path=") != std::string::npos &&
            (line.find("nscd") != std::string::npos || line.find("resolve") != std::string::npos);
        if (to_port_53 || to_resolver_socket)
            found.push_back(line);
    }
    return found;
}

struct Traced {
    tool_testing::ToolRun run;
    std::vector<std::string> queries;
};

// LeakSanitizer cannot run under ptrace and fails the traced program at
// its exit; in a sanitizer build it is switched off for that one run.
std::string asan_options_without_leak_check()
{
    const char *given = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (given != nullptr && *given != '\0' ? std::string(given) + ":" : "") +
           "detect_leaks=0";
}

// bmicheck with `what` after its options (--check, or a message file).
Traced run_traced(const TempDir &dir, const std::string &name, const std::string &host, const std::string &what)
{
    const std::string options = dir.write(name + ".options", "HOST=" + host + "\nPORT=7\n");
    const std::string trace = dir.path() + "/" + name + ".trace";
    Traced traced;
    traced.run = run_program(kUnshare,
                             {"-n", "/usr/bin/env", asan_options_without_leak_check(), kStrace, "-f", "-e",
                              "trace=connect,sendto", "-o", trace, BMICHECK_PATH, "--options", options, what},
                             "", 60);
    traced.queries = query_lines(trace);
    return traced;
}

Traced check_traced(const TempDir &dir, const std::string &name, const std::string &host)
{
    return run_traced(dir, name, host, "--check");
}

// The plug-in's start alone, on one message: --check reviews the options
// first and looks up every entry of a list itself.
Traced start_traced(const TempDir &dir, const std::string &name, const std::string &host)
{
    return run_traced(dir, name, host, dir.write(name + ".eml", "Subject: no query\r\n\r\nbody\r\n"));
}

std::string listed(const std::vector<std::string> &lines)
{
    std::ostringstream out;
    for (const auto &l : lines)
        out << "  " << l << "\n";
    return out.str();
}

// bmicheck ended in time with exit status 3 and the plug-in's line for
// the HOST entry shown as `shown`.
void expect_host_not_found(const Traced &traced, const std::string &shown)
{
    EXPECT_FALSE(traced.run.timed_out);
    EXPECT_EQ(traced.run.exit_status, 3) << traced.run.out << traced.run.err;
    EXPECT_NE(traced.run.err.find("Cannot find host " + shown + ", res_errno="), std::string::npos) << traced.run.err;
}

TEST(NoDnsQuery, OddHostsNeverReachANameServerWhileValidNamesDo)
{
    if (const std::string why = why_not_usable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    int row = 0;
    for (const odd_hosts::OddHost &odd : odd_hosts::odd_hosts()) {
        SCOPED_TRACE(odd.name);
        const Traced traced = check_traced(dir, "odd" + std::to_string(row++), odd.host);
        expect_host_not_found(traced, odd.shown);
        EXPECT_TRUE(traced.queries.empty()) << "queries made:\n" << listed(traced.queries);
    }

    struct Control {
        const char *name;
        std::string host;
    };
    const Control controls[] = {
        {"a valid name that does not exist is looked up", "no-such-host.invalid"},
        {"a valid name of 253 characters is looked up", odd_hosts::longest_valid_name()},
        {"a name that starts with a digit is looked up", "3mail.example"},
    };
    for (const Control &c : controls) {
        SCOPED_TRACE(c.name);
        const Traced traced = check_traced(dir, "control" + std::to_string(row++), c.host);
        expect_host_not_found(traced, c.host);
        EXPECT_FALSE(traced.queries.empty()) << "no query seen: the trace cannot prove the odd rows";
    }
}

// A HOST list is read whole before its first look-up: a bad entry after a
// name fails the start without a query for the name.
TEST(NoDnsQuery, AListWithABadEntryIsRefusedBeforeAnyEntryIsLookedUp)
{
    if (const std::string why = why_not_usable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    struct Row {
        const char *name;
        std::string host;
        std::string shown; // the entry "Cannot find host ..." names
        bool queries;      // the control: a list of good form is looked up
    };
    const Row rows[] = {
        {"an empty entry after a name", "no-such-host.invalid,,127.0.0.1", "", false},
        {"a bad port after a name", "no-such-host.invalid, 127.0.0.1:99999", "127.0.0.1:99999", false},
        {"a list of good form is looked up", "no-such-host.invalid, 127.0.0.1:783", "no-such-host.invalid", true},
    };
    int row = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const Traced traced = start_traced(dir, "list" + std::to_string(row++), r.host);
        expect_host_not_found(traced, r.shown);
        EXPECT_EQ(traced.queries.empty(), !r.queries) << "queries made:\n" << listed(traced.queries);
    }
}

} // namespace
