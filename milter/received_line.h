// received_line.h - the trace lines Postfix gives a message, made from what
// the milter is told, so that spamd judges the message as it will be
// delivered.
//
// Postfix adds its own Received line to each message it receives and, at
// delivery, a Return-Path line with the envelope sender, but a milter
// sees neither.  SpamAssassin's relay, rDNS, HELO and trust rules read the
// Received line, and its sender rules the Return-Path: without them the
// score through the milter is not the score of the delivered message.
// These functions write both lines in Postfix's own form, each ending in
// CR LF as the plug-in takes header fields:
//
//   Return-Path: <sender@example.org>
//   Received: from HELO (NAME [ADDR])
//   <TAB>by HOST (Postfix) with ESMTP id QUEUEID
//   <TAB>for <rcpt@example.com>; Fri,  4 Dec 2026 10:00:00 +0100 (CET)
//
// As Postfix writes them:
//  - "for <RCPT>" only when the message has exactly one recipient; with
//    none or several the date follows the queue id after a semicolon on a
//    line of its own.
//  - HELO is the client's HELO or EHLO argument, its name when it gave
//    none.  NAME is the client's verified name, "unknown" when it has none;
//    an IPv6 ADDR is written "IPv6:ADDR".
//  - The protocol is ESMTP, with "S" added when the session is encrypted
//    and "A" when the client authenticated (RFC 3848).  A milter cannot
//    tell HELO from EHLO, so a client that said HELO is written ESMTP
//    where Postfix writes SMTP; SpamAssassin's rules do not tell them apart.
//  - The date is the arrival time in local time, day of month padded with
//    a blank, the UTC offset and the zone's name in parentheses.
//  - A local part that is not a dot-atom is quoted, as Postfix quotes it.
//  - Bytes below 0x20 and DEL in a text from the client become "?", so no
//    line can be broken or forged from outside.
// Not written: the TLS comment of smtpd_tls_received_header = yes (the
// rules do not read it), and rewriting that Postfix does after the milter
// (canonical maps, a domain appended to a bare local part).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bmimilter {

// How the message arrived, from the MTA's macros and the milter steps.
struct Arrival {
    std::string helo;           // the HELO/EHLO argument; empty when none came
    std::string client_name;    // {client_name}: verified name, or "unknown"
    std::string client_address; // the bare IPv4 or IPv6 address (without_ipv6_tag)
    std::string host;           // j: the receiving host (myhostname)
    std::string mail_name = "Postfix";
    std::string queue_id;                // i; empty writes no " id ..."
    bool encrypted = false;              // {tls_version} is set
    bool authenticated = false;          // {auth_type} is set
    std::vector<std::string> recipients; // as RCPT TO named them, without brackets
    std::tm arrival_time{};              // local time, with tm_gmtoff and tm_zone
};

// The client's name and address as the `_` macro gives them when
// {client_name} and {client_addr} were not sent: "NAME [ADDR]", with
// " (may be forged)" after it when the name did not verify (the verified
// name is then "unknown").  None when the text has no "[ADDR]".
struct ClientIdentity {
    std::string name;
    std::string address;
};
std::optional<ClientIdentity> client_from_macro(std::string_view underscore);

// A client address without the "IPv6:" tag (in any case) of an RFC 5321
// address literal.  Postfix's {client_addr} carries it for an IPv6 client
// ("IPv6:2001:db8::5"; the `_` macro and the connect step's socket address
// do not), and received_line() puts it back on.
std::string_view without_ipv6_tag(std::string_view address);

// "Return-Path: <SENDER>\r\n"; "<>" for the null sender.  `sender` may
// come with or without its angle brackets.
std::string return_path_line(std::string_view sender);

// The Received line, folded as Postfix folds it, with its final CR LF.
std::string received_line(const Arrival &arrival);

// Postfix's date form: "Fri,  4 Dec 2026 10:00:00 +0100 (CET)".
std::string mail_date(const std::tm &local);

// `when` in local time, for Arrival::arrival_time.
std::tm local_time(std::time_t when);

} // namespace bmimilter
