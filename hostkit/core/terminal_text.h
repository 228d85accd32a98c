// terminal_text.h - texts from outside made safe to print.
//
// File names, verdicts, recipients, failure texts and option values come
// from files, the command line, the plug-in and the daemon.  Printed raw, a
// CR or LF in one could forge a report line and an ESC could drive the
// terminal.  Every control byte (below 0x20, and 0x7F) is printed escaped
// instead, as the debug log writes it: \r, \n, \t or \xHH.  Other bytes
// pass unchanged.
#pragma once

#include <string>
#include <string_view>

namespace hostkit {

std::string terminal_safe(std::string_view text);

} // namespace hostkit
