// milter_envelope.h - the options files bmimilter refuses for their
// ENVELOPE, for bmimilter's start and bmicheck --check's warning alike.
//
// bmimilter gives spamd the envelope itself (its own arrival lines); the
// plug-in's ENVELOPE=1 would put a second envelope in front of those
// (milter/envelope_refusal.h says what comes of it).  ENVELOPE is read as
// the plug-in reads it: nonzero is on; a value that is no number leaves
// the default, off.
#pragma once

#include <cstdint>
#include <optional>

#include "options_file.h"

namespace hostkit {

// ENVELOPE as written when it is on, so that bmimilter will not start on
// the file; none when it is off.
inline std::optional<std::int32_t> envelope_bmimilter_refuses(const OptionsFile &file)
{
    if (file.in_effect("ENVELOPE") == 0)
        return std::nullopt;
    return file.number("ENVELOPE");
}

} // namespace hostkit
