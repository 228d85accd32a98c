// envelope_refusal.cpp - ENVELOPE=1 refused, with the reason (see
// envelope_refusal.h).
#include "envelope_refusal.h"

#include "milter_envelope.h"

namespace bmimilter {

std::optional<std::string> envelope_refusal(const hostkit::OptionsFile &file)
{
    // The host kit's rule decides which files are refused; no number is tested here. An empty
    // result lets the start go on, and a value becomes the text of the refusal, quoted as the rule
    // returned it.
    const std::optional<std::int32_t> value = hostkit::envelope_bmimilter_refuses(file);
    if (!value)
        return std::nullopt;
    return "ENVELOPE=" + std::to_string(*value) +
           " in the options file: bmimilter gives spamd the envelope itself, as the Return-Path and Received "
           "lines Postfix puts on the message, and the plug-in's envelope would add a second Received line "
           "without the client's name and HELO; set ENVELOPE=0 for bmimilter";
}

} // namespace bmimilter
