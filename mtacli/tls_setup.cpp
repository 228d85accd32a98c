// tls_setup.cpp - TLS to the daemons (tls_setup.h).
//
// The session cache is the context's, keyed by the daemon's address and
// the name it is verified by, so a message resumes the session of the
// message before it on the same daemon, whichever thread made it.
#include "tls_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "error_text.h"
#include "tls_name.h"

namespace mtacli {
namespace {

constexpr std::size_t kReasonSize = 256;

BmiError refuse(const char *text)
{
    debug_write_line("%s\n", text);
    return fail_with(global_error_message, text, BMI_E_BAD_ARGUMENT);
}

const char *or_null(const vstring &text) { return text.length > 0 ? text.body : nullptr; }

} // namespace

BmiError start_tls(BmiSystem &system)
{
    if (system.tls == 0)
        return 0;
    char text[2 * VSTRING_BODY]; // cut to what error_message holds by fail_with
    if (system.socks_host.length > 0) {
        std::snprintf(text, sizeof text, "TLS to SpamAssassin cannot be used through SOCKS_HOST %s",
                      system.socks_host.body);
        return refuse(text);
    }
    for (int i = 0; i < system.pool_size; i++) {
        if (system.pool[i].family == AF_UNIX) {
            std::snprintf(text, sizeof text, "TLS to SpamAssassin cannot be used with the local socket %s",
                          system.pool[i].shown);
            return refuse(text);
        }
    }
    char reason[kReasonSize] = "";
    system.tls_context = zel_tls_context_new(or_null(system.tls_ca_file), or_null(system.tls_cert_file),
                                             or_null(system.tls_key_file), reason, sizeof reason);
    if (system.tls_context == nullptr) {
        std::snprintf(text, sizeof text, "Error setting up TLS to SpamAssassin: %s", reason);
        return refuse(text);
    }
    if (system.debug > 0)
        debug_write_line("TLS to SpamAssassin, CA file %s\n",
                         system.tls_ca_file.length > 0 ? system.tls_ca_file.body : "(the system's trust store)");
    return 0;
}

void tls_server_name(const BmiSystem &system, const DaemonAddress &daemon, char *name, std::size_t size)
{
    const std::string_view text = tls_server_name_for(
        std::string_view(system.tls_server_name.body, static_cast<std::size_t>(system.tls_server_name.length)),
        std::string_view(daemon.name.body, std::strlen(daemon.name.body)));
    std::snprintf(name, size, "%.*s", static_cast<int>(text.size()), text.data());
}

zel_tls *tls_handshake(const BmiSystem &system, const DaemonAddress &daemon, int sd, zel_deadline by)
{
    char name[VSTRING_MAX + 1];
    tls_server_name(system, daemon, name, sizeof name);
    char key[sizeof daemon.shown + sizeof name + 1];
    std::snprintf(key, sizeof key, "%s %s", daemon.shown, name);
    char reason[kReasonSize] = "";
    zel_tls *tls = zel_tls_connect_by(system.tls_context, sd, name, key, by, reason, sizeof reason);
    if (tls == nullptr) {
        const int error = errno;
        // For the operator whatever the debug level, like a failing over:
        // a certificate that does not verify stops all mail to the daemon.
        debug_write_line("TLS handshake with spamd server %s failed: %s\n", daemon.shown, reason);
        errno = error;
        return nullptr;
    }
    zel_tls_description description{};
    zel_tls_describe(tls, &description);
    count_tls_handshake(system, daemon, description.resumed != 0, description.not_after);
    if (system.debug > 0) {
        debug_write_line("TLS with spamd server %s: %s, %s%s\n", daemon.shown, description.protocol, description.cipher,
                         description.resumed != 0 ? ", resumed" : "");
    }
    return tls;
}

} // namespace mtacli
