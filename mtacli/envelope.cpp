// envelope.cpp - keeping the envelope of a message and writing its lines
// (the contract is in envelope.h).
#include "envelope.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mtahost.h"

namespace mtacli {
namespace {

// Why an address gets no line. The callers only test the returned length; the fault serves
// log_fault.
enum class AddressFault { none, control_byte, too_long };

// Takes unsigned char because a plain char may be signed: a UTF-8 byte such as 0xC3 would then be
// negative, compare below 0x20 and get its address refused.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// "PREFIX<address>\r\n" into `out` (room for kLongestHeaderLine + 2);
// its length, or 0 with the fault.  Nothing past the longest line's worth
// of the text is read.
int32_t write_address_line(std::string_view prefix, const char *address, char *out, AddressFault &fault)
{
    // Reading 999 characters is enough: with any prefix in front such a text is already past 998,
    // so a longer one is refused below and never passes as its own beginning.
    const std::string_view text(address, strnlen(address, kLongestHeaderLine + 1));
    // The size test comes first because front() and back() must not be called on an empty text,
    // which counts as bare and becomes "<>".
    const bool bracketed = text.size() >= 2 && text.front() == '<' && text.back() == '>';
    // Counted without CR LF: a bare sender of 5 characters gives 17 + 5 + 2 = 24, and 26 is
    // returned.
    const std::size_t line = prefix.size() + text.size() + (bracketed ? 0 : 2);
    if (line > static_cast<std::size_t>(kLongestHeaderLine)) {
        fault = AddressFault::too_long;
        return 0;
    }
    if (std::any_of(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
        fault = AddressFault::control_byte;
        return 0;
    }
    char *at = std::copy(prefix.begin(), prefix.end(), out);
    if (!bracketed)
        *at++ = '<';
    at = std::copy(text.begin(), text.end(), at);
    if (!bracketed)
        *at++ = '>';
    *at++ = '\r';
    *at++ = '\n';
    // Callers pass an uninitialized fault, and note_sender hands it to log_fault after a success
    // too, so it must be set on every path.
    fault = AddressFault::none;
    return static_cast<int32_t>(at - out);
}

// Each fault's debug line, for the sender and for a recipient.
void log_fault(AddressFault fault, const char *whose)
{
    if (fault == AddressFault::control_byte)
        debug_write_line("SpamAssassin %s left out of the envelope: it holds a control character\n", whose);
    else if (fault == AddressFault::too_long)
        debug_write_line("SpamAssassin %s left out of the envelope: its line would pass %d characters\n", whose,
                         kLongestHeaderLine);
}

// Indexed by tm_wday and tm_mon, both counted from 0. Fixed English names keep the date
// independent of the host's locale, which strftime would follow.
constexpr const char *kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

void note_client(Envelope &envelope, const char *address, bool verbose)
{
    // Cleared first, so an unusable later address leaves no client instead of the earlier one.
    envelope.client[0] = '\0';
    unsigned char binary[sizeof(in6_addr)];
    if (address != nullptr && strnlen(address, INET6_ADDRSTRLEN) < INET6_ADDRSTRLEN) {
        // The canonical form, so the line carries only digits, dots and colons.
        if (inet_pton(AF_INET, address, binary) == 1) {
            inet_ntop(AF_INET, binary, envelope.client, sizeof envelope.client);
            return;
        }
        if (inet_pton(AF_INET6, address, binary) == 1) {
            // Copies no NUL; inet_ntop writes the literal right behind the prefix and terminates
            // it.
            std::memcpy(envelope.client, "IPv6:", 5);
            inet_ntop(AF_INET6, binary, envelope.client + 5, sizeof envelope.client - 5);
            return;
        }
    }
    if (verbose)
        debug_write_line("SpamAssassin connection info is no IP address; the envelope names no client\n");
}

void note_sender(Envelope &envelope, const char *sender, bool verbose)
{
    envelope.sender_length = 0;
    if (sender == nullptr) {
        if (verbose)
            debug_write_line("SpamAssassin envelope from left out of the envelope: there is none\n");
        return;
    }
    AddressFault fault;
    envelope.sender_length = write_address_line(kFromPrefix, sender, envelope.sender, fault);
    if (verbose)
        log_fault(fault, "envelope from");
}

void note_recipient(Envelope &envelope, const char *recipient, bool verbose)
{
    // Built aside, so a recipient that is refused or does not fit leaves the stored lines
    // untouched.
    char line[kLongestHeaderLine + 2];
    AddressFault fault;
    const int32_t length = write_address_line(kToPrefix, recipient, line, fault);
    if (length == 0) {
        if (verbose)
            log_fault(fault, "recipient");
        return;
    }
    // With 27300 bytes of room and 27200 used, a line of 101 bytes is dropped, yet a later one of
    // 100 still fits.
    if (length > kRecipientRoom - envelope.recipients_length) {
        if (verbose)
            debug_write_line("SpamAssassin recipient left out of the envelope: no room for more recipients\n");
        return;
    }
    std::memcpy(envelope.request + kFrontRoom + envelope.recipients_length, line, static_cast<std::size_t>(length));
    envelope.recipients_length += length;
}

// Call after the last recipient and before join_request: the Received line is written directly
// behind the recipient lines, where another note_recipient would overwrite it.
int32_t finish_envelope(Envelope &envelope, std::time_t now)
{
    envelope.received_length = 0;
    std::tm utc{};
    if (envelope.client[0] != '\0' && gmtime_r(&now, &utc) != nullptr) {
        char *at = envelope.request + kFrontRoom + envelope.recipients_length;
        const int written = std::snprintf(
            at, kReceivedRoom,
            "Received: from [%s] ([%s]) by mtacli-spamassassin with SMTP; %s, %d %s %04d %02d:%02d:%02d +0000\r\n",
            envelope.client, envelope.client, kWeekdays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
            utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
        // The room holds the longest literal twice and any four-digit year.
        if (written > 0 && written < kReceivedRoom)
            envelope.received_length = written;
    }
    return envelope.sender_length + envelope.recipients_length + envelope.received_length;
}

std::string_view join_request(Envelope &envelope, std::string_view announcement)
{
    const std::size_t size = std::min<std::size_t>(announcement.size(), BIGVSTRING_MAX);
    const std::size_t front = size + static_cast<std::size_t>(envelope.sender_length);
    // Right-aligned against the recipient lines: an announcement of 100 bytes and a sender line of
    // 26 start at kFrontRoom - 126, so the sender line ends exactly where the recipients begin.
    // The cap on size keeps start from falling before request.
    char *start = envelope.request + kFrontRoom - front;
    std::memcpy(start, announcement.data(), size);
    std::memcpy(start + size, envelope.sender, static_cast<std::size_t>(envelope.sender_length));
    return {start, front + static_cast<std::size_t>(envelope.recipients_length + envelope.received_length)};
}

} // namespace mtacli
