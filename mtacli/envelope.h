// envelope.h - the envelope lines that ENVELOPE=1 puts in front of the
// message, so that the daemon's rules see the client, the sender and the
// recipients (trust path, SPF, DNSBL, X-Envelope-* rules).
//
// What goes out, each line ending in CR LF, in this order:
//   X-Envelope-From: <sender>        the text of bmiProcessFROM; none before it
//   X-Envelope-To: <recipient>       one per bmiAccumulateTO, in call order
//   Received: from [ip] ([ip]) by mtacli-spamassassin with SMTP; <date>
// The Received line names the client of bmiProcessConnection in a form
// SpamAssassin's trust-path parser reads; an IPv6 client is written as the
// SMTP address literal "IPv6:...".  Its date is the time of the send, UTC.
//
// Limits, and what happens beyond them (each at debug level 1):
//  - A sender or recipient holding a control byte (below 0x20, or 0x7F) is
//    refused whole: a CR or LF would start a header of the sender's making,
//    and a cleaned address would be someone else's.  A NUL ends the text as
//    it ends every C string the host hands over.
//  - An address whose line would pass 998 characters (RFC 5322) is skipped,
//    not cut, for the same reason.
//  - A bare address is written in angle brackets, one already in them as
//    it is: hosts differ on whether they hand over the SMTP path with its
//    brackets, and the daemon should see one form; an empty sender is the
//    null sender and is written "<>".  A later bmiProcessFROM replaces the
//    sender; a later bmiProcessConnection replaces the client.
//  - A client that is not an IPv4 or IPv6 literal gives no Received line.
//  - The recipient lines share kRecipientRoom bytes: room for 100 recipients
//    of the longest path SMTP allows (256 octets), more when they are
//    shorter.  A recipient whose line no longer fits gets none.
//
// The storage lives inside the message's one allocation, after its buffer,
// and only when ENVELOPE is 1; the message buffer and its cut are untouched
// by it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "mtahost.h"

namespace mtacli {

inline constexpr int32_t kLongestHeaderLine = 998; // characters, without CR LF
inline constexpr std::string_view kFromPrefix = "X-Envelope-From: ";
inline constexpr std::string_view kToPrefix = "X-Envelope-To: ";
// 100 lines of a 256-octet path (brackets included) with prefix and CR LF.
inline constexpr int32_t kRecipientRoom = 100 * static_cast<int32_t>(kToPrefix.size() + 256 + 2);
// The Received line with the longest IPv6 literal, twice, and the date.
inline constexpr int32_t kReceivedRoom = 192;
// In front of the recipient lines: the announcement and the sender line,
// joined there so that the whole request head goes out in one send.
inline constexpr int32_t kFrontRoom = BIGVSTRING_MAX + kLongestHeaderLine + 2;

struct Envelope {
    char client[INET6_ADDRSTRLEN + 5]; // "IPv6:" and the literal; empty for none
    int32_t sender_length;             // bytes of the sender line; 0 for none
    char sender[kLongestHeaderLine + 2];
    int32_t recipients_length; // bytes of recipient lines at request + kFrontRoom
    int32_t received_length;   // bytes of the Received line after them
    // The announcement and the sender line (joined at the send), the
    // recipient lines (as they come), the Received line (at the send).
    char request[kFrontRoom + kRecipientRoom + kReceivedRoom];
};

// What the calls of the host hand over, kept for the request.  Each logs
// what it refuses or skips when `verbose`.
void note_client(Envelope &envelope, const char *address, bool verbose);
void note_sender(Envelope &envelope, const char *sender, bool verbose);
void note_recipient(Envelope &envelope, const char *recipient, bool verbose);

// Writes the Received line for a send at `now` (none without a client) and
// returns the bytes of all envelope lines, for the Content-length.
int32_t finish_envelope(Envelope &envelope, std::time_t now);

// The announcement and the sender line copied in front of the recipient
// lines; the view covers them and the Received line, ready for one send.
// `announcement` holds at most BIGVSTRING_MAX bytes.
std::string_view join_request(Envelope &envelope, std::string_view announcement);

} // namespace mtacli
