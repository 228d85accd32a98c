// tls_report.cpp - the TLS lines of bmicheck --check.
#include "tls_report.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host_list.h"
#include "mtahost.hpp"
#include "settings.h"
#include "terminal_text.h"
#include "tls_name.h"

namespace bmicheck {
namespace {

// The longest the tool waits for one daemon's connect and handshake.
constexpr int32_t kMostConnectSeconds = 30;
// Both the size of the address array and the limit given to the resolver, applied to each host
// entry separately.
constexpr int kMostAddresses = 8;

// Lets a unique_ptr free the context on every way out of report_tls; unique_ptr does not call it
// for a null pointer.
struct ContextFree {
    void operator()(zel_tls_context *context) const { zel_tls_context_free(context); }
};
struct TlsFree {
    void operator()(zel_tls *tls) const { zel_tls_free(tls); }
};

// Turns an unset option into a null pointer. The pointer belongs to the string passed in, so it
// may be used only while that string lives; a temporary lasts until the end of the full call
// expression.
const char *or_null(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

// Always UTC, whatever the local time zone: 0 gives "1970-01-01 00:00 UTC".
std::string date_of(int64_t seconds)
{
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
    return text;
}

std::string shown_address(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        // The brackets keep the colons of an IPv6 address apart from the one before the port. The
        // port is stored in network byte order, hence ntohs.
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    // Any family other than AF_INET6 is read as IPv4, so callers must pass one of the two.
    const auto &in = reinterpret_cast<const sockaddr_in &>(address);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

// One daemon: connect, handshake, describe.  Prints its lines; false when
// it could not be reached or its handshake failed.
bool report_daemon(zel_tls_context *context, const sockaddr_storage &address, const std::string &server_name,
                   int32_t seconds)
{
    const std::string daemon = shown_address(address);
    const mtahost::Descriptor socket(zel_socket(address.ss_family, SOCK_STREAM, 0));
    // One deadline covers both connect and handshake: with 30 seconds, a connect that takes 20
    // leaves 10 for the handshake.
    const zel_deadline by = zel_deadline_after(seconds);
    const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // Without a socket the connect is not tried, and errno is still that of the socket call. The
    // daemon's text was made earlier, so nothing comes between the failure and reading errno.
    if (!socket.is_open() ||
        zel_connect_by(socket.get(), reinterpret_cast<const sockaddr *>(&address), length, by) != 0) {
        std::printf("  %-24s no TCP connect: %s\n", daemon.c_str(), std::strerror(errno));
        return false;
    }
    char reason[256] = "";
    // Declared after socket, so it is destroyed first and the session never outlives the
    // descriptor it runs over.
    const std::unique_ptr<zel_tls, TlsFree> tls(
        zel_tls_connect_by(context, socket.get(), server_name.c_str(), nullptr, by, reason, sizeof reason));
    if (!tls) {
        std::printf("  %-24s TLS handshake failed: %s\n", daemon.c_str(), hostkit::terminal_safe(reason).c_str());
        return false;
    }
    zel_tls_description description{};
    zel_tls_describe(tls.get(), &description);
    zel_tls_close_notify(tls.get());
    std::printf("%s\n", tls_line(daemon, description).c_str());
    // A certificate near or past its end adds a warning but does not change the result, which
    // stays true.
    if (const std::string warning = expiry_warning(daemon, description, std::time(nullptr)); !warning.empty())
        std::printf("%s\n", warning.c_str());
    return true;
}

} // namespace

std::string tls_line(const std::string &daemon, const zel_tls_description &description)
{
    char line[512];
    // The subject comes from the daemon's certificate, so it is made fit for the terminal. A line
    // longer than the buffer is cut.
    std::snprintf(line, sizeof line, "  %-24s %s, %s, certificate %s, valid until %s", daemon.c_str(),
                  description.protocol, description.cipher, hostkit::terminal_safe(description.subject).c_str(),
                  date_of(description.not_after).c_str());
    return line;
}

std::string expiry_warning(const std::string &daemon, const zel_tls_description &description, std::time_t now)
{
    const int64_t left = description.not_after - static_cast<int64_t>(now);
    // Exactly kExpiryWarningDays left still warns; one second more does not.
    if (left > static_cast<int64_t>(kExpiryWarningDays) * 86400)
        return {};
    const std::string date = date_of(description.not_after);
    if (left < 0)
        return "  warning: the certificate of " + daemon + " expired on " + date;
    // Whole days, rounded down: 200000 seconds left reads "2 days", and less than a day reads "0
    // days".
    return "  warning: the certificate of " + daemon + " expires in " + std::to_string(left / 86400) + " days, on " +
           date;
}

bool report_tls(const hostkit::OptionsFile &options)
{
    // With TLS off there is nothing to try, and that counts as success.
    if (options.in_effect("TLS") == 0)
        return true;
    std::printf("TLS to each daemon:\n");
    char reason[256] = "";
    const std::unique_ptr<zel_tls_context, ContextFree> context(
        zel_tls_context_new(or_null(options.text("TLS_CA_FILE")), or_null(options.text("TLS_CERT_FILE")),
                            or_null(options.text("TLS_KEY_FILE")), reason, sizeof reason));
    // Every handshake needs the context, so no daemon is tried without one.
    if (!context) {
        std::printf("  no TLS: %s\n", hostkit::terminal_safe(reason).c_str());
        return false;
    }
    const int32_t connect_timeout = options.number("CONNECT_TIMEOUT");
    // A timeout of 5 stays 5, 120 is cut to 30, and zero or less also becomes 30, so the wait is
    // bounded whatever the option says.
    const int32_t seconds = connect_timeout > 0 ? std::min(connect_timeout, kMostConnectSeconds) : kMostConnectSeconds;
    const uint16_t port = mtacli::port_in_use(options.number("PORT"));
    const std::string server_name = options.text("TLS_SERVER_NAME");

    const std::string host = options.text("HOST");
    mtacli::HostEntry entries[mtacli::kMostHostEntries];
    // The bound keeps the loop inside the array even if the returned count is larger than it.
    const int count =
        std::min(mtacli::split_host_list(host, entries, mtacli::kMostHostEntries), mtacli::kMostHostEntries);
    bool all = true;
    for (int i = 0; i < count; i++) {
        const mtacli::HostEntry &entry = entries[i];
        // Skipped entries leave the result unchanged.
        if (!entry.valid || entry.form == mtacli::HostEntryForm::local_socket)
            continue; // the plug-in refuses to start on these
        const std::string name(entry.host);
        sockaddr_storage addresses[kMostAddresses];
        int res_errno = 0;
        // A port given in the entry wins over the general PORT.
        const int found = zel_resolve_stream(name.c_str(), entry.port > 0 ? static_cast<uint16_t>(entry.port) : port,
                                             addresses, kMostAddresses, &res_errno);
        if (found == 0) {
            std::printf("  %-24s cannot be resolved\n", hostkit::terminal_safe(name).c_str());
            all = false;
        }
        // Each address found is tried, not just the first that answers. report_daemon stands left
        // of && so that it runs even when all is already false; the other way round, the first
        // failure would silence the remaining daemons.
        for (int j = 0; j < found; j++)
            all = report_daemon(context.get(), addresses[j],
                                std::string(mtacli::tls_server_name_for(server_name, name)), seconds) &&
                  all;
    }
    return all;
}

} // namespace bmicheck
