// arrival_notes.h - what the MTA tells a milter of how a message arrived,
// kept step by step for the trace lines spamd is given in front of the
// message (received_line.h).
//
// The facts come from the milter steps (the client's HELO, the envelope
// sender and recipients) and from the MTA's macros, which bmimilter asks
// for at negotiation (kArrivalMacros), so that no Postfix setting is
// needed:
//   connect   j (the receiving host), {client_addr} (Postfix writes an
//             IPv6 one with its "IPv6:" tag), {client_name}, and _
//             ("NAME [ADDR]") for an MTA that does not send the other two;
//             {daemon_name} stands in for j, and this host's name for both
//   HELO      {tls_version}: set when the session is encrypted
//   MAIL      {auth_type}: set once the client authenticated;
//             {auth_authen}, the user it authenticated as
//   DATA      i, the queue id: Postfix names the queue file only once a
//             recipient is accepted (smtpd_delay_open_until_valid_rcpt),
//             so MAIL may not know it yet
// A macro the MTA does not send leaves its part to the fallback the
// contract of received_line.h gives (an "unknown" name, no queue id); a
// client with no address at all is the connect step's socket address.
//
// The client's facts stay for the connection (a later HELO, after STARTTLS,
// replaces them); the sender, the recipients, the queue id and the arrival
// time are a message's and start again with each MAIL.
#pragma once

#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "received_line.h"

namespace bmimilter {

// A macro's value at the current step, or null when the MTA sent none.
using MacroLookup = std::function<const char *(const char *name)>;

// The macros to ask for at one milter stage (libmilter's SMFIM_* number).
struct MacroRequest {
    int stage;
    const char *macros; // names separated by blanks, as smfi_setsymlist takes them
};
std::span<const MacroRequest> arrival_macros();

class ArrivalNotes {
public:
    // The connect step; `socket_address` is the client's address from the
    // step itself ("unknown" when it had none).
    void connected(const MacroLookup &macro, std::string_view socket_address);
    void greeted(std::string_view helo, const MacroLookup &macro);
    // A new message, arriving at `now`.
    void mail_from(std::string_view sender, const MacroLookup &macro, std::time_t now);
    void recipient(std::string_view address);

    // "Return-Path: ...\r\nReceived: ...\r\n", the lines Postfix will have
    // put on the message; `macro` at the DATA step or later.
    std::string trace_lines(const MacroLookup &macro) const;

private:
    Arrival arrival_;
    std::string sender_;
};

} // namespace bmimilter
