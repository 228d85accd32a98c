// received_line.cpp - Postfix's trace lines for spamd (the contract is in
// received_line.h).
#include "received_line.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "header_text.h"

namespace bmimilter {
namespace {

// Indexed by tm_wday, where 0 is Sunday, as the months are by tm_mon, where 0 is January.
constexpr const char *kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A text from the client made safe for a header line.
std::string printable(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

bool is_atom_byte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    // Compared as unsigned, since a signed char from 0x80 up would be negative and fail as a
    // control byte; such bytes count as atom bytes.
    if (byte <= 0x20 || byte == 0x7F)
        return false;
    for (char special : std::string_view("()<>@,;:\\\".[]"))
        if (c == special)
            return false;
    return true;
}

// atoms joined by single dots
bool is_dot_atom(std::string_view text)
{
    // Refusing a leading dot here also keeps text[i - 1] below within the text when i is 0.
    if (text.empty() || text.front() == '.' || text.back() == '.')
        return false;
    for (std::size_t i = 0; i < text.size(); i++)
        if (text[i] == '.' ? text[i - 1] == '.' : !is_atom_byte(text[i]))
            return false;
    return true;
}

// The address with its local part quoted when it is not a dot-atom: "a b"@example.org.
std::string quoted_address(std::string_view address)
{
    const std::size_t at = address.rfind('@');
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = at == std::string_view::npos ? std::string_view() : address.substr(at);
    // An empty local part is left without quotes, so the null sender stays empty.
    if (local.empty() || is_dot_atom(local))
        return printable(address);
    std::string quoted = "\"";
    for (char c : local) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return printable(quoted + std::string(domain));
}

std::string address_literal(std::string_view address)
{
    return address.find(':') != std::string_view::npos ? "IPv6:" + printable(address) : printable(address);
}

} // namespace

std::string_view without_ipv6_tag(std::string_view address)
{
    constexpr std::string_view kTag = "ipv6:";
    // A text no longer than the tag has no address behind it and is returned whole. The result is
    // a view into the caller's text.
    if (address.size() <= kTag.size())
        return address;
    for (std::size_t i = 0; i < kTag.size(); i++)
        if (std::tolower(static_cast<unsigned char>(address[i])) != kTag[i])
            return address;
    return address.substr(kTag.size());
}

std::optional<ClientIdentity> client_from_macro(std::string_view underscore)
{
    const std::size_t open = underscore.find(" [");
    const std::size_t close = open == std::string_view::npos ? open : underscore.find(']', open);
    if (close == std::string_view::npos || close == open + 2)
        return std::nullopt;
    ClientIdentity client;
    client.address = std::string(underscore.substr(open + 2, close - open - 2));
    // Looked for only behind the bracket. A name so marked is dropped for "unknown", but the
    // address is kept.
    const bool forged = underscore.substr(close + 1).find("(may be forged)") != std::string_view::npos;
    client.name = forged || open == 0 ? "unknown" : std::string(underscore.substr(0, open));
    return client;
}

std::string return_path_line(std::string_view sender)
{
    return "Return-Path: <" + quoted_address(without_angle_brackets(sender)) + ">\r\n";
}

std::string mail_date(const std::tm &local)
{
    // The sign is printed apart from the absolute parts, so that offsets under an hour keep it:
    // -1800 seconds are -30 minutes, hours 0 and minutes 30, printed as "-0030".
    const long offset = local.tm_gmtoff / 60; // minutes east of UTC
    const long hours = std::labs(offset) / 60, minutes = std::labs(offset) % 60;
    char text[96];
    // The double modulo keeps the table index in range even for a field out of range: a tm_wday of
    // -1 gives 6, "Sat". snprintf cuts off what exceeds the buffer.
    std::snprintf(text, sizeof text, "%s, %2d %s %04d %02d:%02d:%02d %c%02ld%02ld (%s)",
                  kWeekdays[(local.tm_wday % 7 + 7) % 7], local.tm_mday, kMonths[(local.tm_mon % 12 + 12) % 12],
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', hours,
                  minutes, local.tm_zone != nullptr ? local.tm_zone : "UTC");
    return text;
}

std::tm local_time(std::time_t when)
{
    std::tm local{};
    // The reentrant form fills the caller's struct, not a static one that threads would share.
    localtime_r(&when, &local);
    return local;
}

std::string received_line(const Arrival &arrival)
{
    const std::string name = arrival.client_name.empty() ? "unknown" : printable(arrival.client_name);
    // Falls back to `name`, which is already filled in, so with both missing the line reads "from
    // unknown (unknown [...])".
    const std::string helo = arrival.helo.empty() ? name : printable(arrival.helo);
    std::string line = "Received: from " + helo + " (" + name + " [" + address_literal(arrival.client_address) +
                       "])\r\n\tby " + printable(arrival.host) + " (" + printable(arrival.mail_name) + ") with ESMTP";
    // The letters are appended to "ESMTP" in this order: encrypted and authenticated gives
    // "ESMTPSA".
    if (arrival.encrypted)
        line += 'S';
    if (arrival.authenticated)
        line += 'A';
    if (!arrival.queue_id.empty())
        line += " id " + printable(arrival.queue_id);
    // A recipient is named only when it is the sole one. Both branches end in the semicolon that
    // must stand before the date; without a "for" the date goes on a folded line, whose leading
    // tab continues the header.
    if (arrival.recipients.size() == 1)
        line += "\r\n\tfor <" + quoted_address(arrival.recipients.front()) + ">; ";
    else
        line += ";\r\n\t";
    return line + mail_date(arrival.arrival_time) + "\r\n";
}

} // namespace bmimilter
