// tls_report.h - bmicheck --check with TLS=1: what each daemon's TLS is.
//
// For every daemon HOST names (each address of each entry), a TCP connect
// and a TLS handshake made the way the plug-in makes them (the same CA
// file, client certificate and server name, through the host layer), and
// one line: the protocol version, the cipher, the certificate's subject and
// its expiry date, or why the handshake failed.  A certificate that
// expires within kExpiryWarningDays gets a warning line.
#pragma once

#include <ctime>
#include <string>

#include "mtahost.h"
#include "options_file.h"

namespace bmicheck {

inline constexpr int kExpiryWarningDays = 30;

// The report's line for one daemon that answered the handshake, and the
// warning line after it (empty when none is due), for `now`.
std::string tls_line(const std::string &daemon, const zel_tls_description &description);
std::string expiry_warning(const std::string &daemon, const zel_tls_description &description, std::time_t now);

// Prints the report when the options file sets TLS to nonzero.  False when
// some daemon's handshake failed.
bool report_tls(const hostkit::OptionsFile &options);

} // namespace bmicheck
