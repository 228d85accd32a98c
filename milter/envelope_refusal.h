// envelope_refusal.h - bmimilter does not start with the plug-in's
// ENVELOPE=1.
//
// bmimilter gives spamd the envelope itself, as the Return-Path and
// Received lines Postfix puts on the delivered message (arrival_notes.h).
// ENVELOPE=1 would put the plug-in's own envelope lines in front of those:
// X-Envelope-From and X-Envelope-To, which the delivered message does not
// carry, and a second, newer Received line that names the client by its
// address alone, so that rDNS and HELO rules (RDNS_NONE) fire on mail
// whose delivered copy they pass.  The score through the milter would no
// longer be the delivered message's, so the setting is refused at start
// with the reason, rather than followed.
//
// Which files are refused is the host kit's rule (milter_envelope.h), so
// that bmicheck --check warns about the same ones.
#pragma once

#include <optional>
#include <string>

#include "options_file.h"

namespace bmimilter {

// Why bmimilter does not start on `file`, or none when ENVELOPE is off.
std::optional<std::string> envelope_refusal(const hostkit::OptionsFile &file);

} // namespace bmimilter
