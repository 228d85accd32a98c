// envelope_refusal.cpp - ENVELOPE=1 refused, with the reason (see
// envelope_refusal.h).
#include "envelope_refusal.h"

namespace bmimilter {

// Reads ENVELOPE from the options list as an integer and turns any nonzero value, -1 as well as 1,
// into the refusal text; a lookup that fails counts as off, just as 0 does.
std::optional<std::string> envelope_refusal(option **list)
{
    vstring key{};
    initstrings(&key, "ENVELOPE");
    int32_t value = 0;
    if (!get_option_int(list, &key, &value) || value == 0)
        return std::nullopt;
    return "ENVELOPE=" + std::to_string(value) +
           " in the options file: bmimilter gives spamd the envelope itself, as the Return-Path and Received "
           "lines Postfix puts on the message, and the plug-in's envelope would add a second Received line "
           "without the client's name and HELO; set ENVELOPE=0 for bmimilter";
}

} // namespace bmimilter
