// The Return-Path and Received lines bmimilter gives spamd in front of a
// message: each in Postfix's own form (compared with lines a real Postfix
// wrote), CR LF at every line end, nothing from the client able to break a
// line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "received_line.h"

namespace {

using bmimilter::Arrival;

// 25 December 2026, 13:12:31 local time, in the zone named.
std::tm christmas(long gmtoff_seconds, const char *zone, int day = 25)
{
    // Zeroed first, so the fields that are not set below have a fixed value.
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so 2026 is stored as 126 and December as
    // 11.
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = day;
    // Sunday is 0 and Friday 5. The added 35 keeps the sum positive for early days, since % would
    // give a negative result otherwise: for the 4th, 5 + 4 - 25 + 35 = 19, and 19 % 7 = 5, a
    // Friday again.
    local.tm_wday = (5 + day - 25 + 7 * 5) % 7; // the 25th is a Friday
    local.tm_hour = 13;
    local.tm_min = 12;
    local.tm_sec = 31;
    // The hour is not shifted by the offset: the clock shows 13:12:31 in whatever zone is named,
    // and only the end of the date differs.
    local.tm_gmtoff = gmtoff_seconds;
    // Only the pointer is stored, so zone has to outlive the result. The callers here pass string
    // literals.
    local.tm_zone = zone;
    return local;
}

// The arrival each row starts from. authenticated, encrypted and mail_name are left as Arrival
// sets them, and the plain ESMTP and the "(Postfix)" in the expected lines come from those
// defaults.
Arrival outside_client()
{
    Arrival arrival;
    arrival.helo = "mail.example.org";
    arrival.client_name = "mail.example.org";
    arrival.client_address = "192.0.2.10";
    arrival.host = "mx.test.example";
    arrival.queue_id = "68A1DA740C0";
    arrival.recipients = {"someone@test.example"};
    arrival.arrival_time = christmas(0, "UTC");
    return arrival;
}

// for appears with exactly one recipient. With two or with none the semicolon moves to the end of
// the by line and the date gets a line of its own.
TEST(ReceivedLine, IsWrittenAsPostfixWritesIt)
{
    struct Case {
        const char *name;
        // A plain function pointer, so a row's lambda can capture nothing and works only on the
        // Arrival it is given.
        void (*change)(Arrival &);
        std::string want;
    };
    const Case cases[] = {
        {"one recipient: the recipient after for, the date on the same line", [](Arrival &) {},
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"
         "\tfor <someone@test.example>; Fri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
        {"two recipients: no for, the date on a line of its own after a semicolon",
         [](Arrival &a) { a.recipients.push_back("sender@test.example"); },
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0;\r\n"
         "\tFri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
        {"no recipient known: as for several", [](Arrival &a) { a.recipients.clear(); },
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0;\r\n"
         "\tFri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
        {"a client without a verified name is unknown, its HELO kept",
         [](Arrival &a) {
             // HELO and verified name are independent: the first stands before the bracket as the
             // client sent it, the second inside it.
             a.client_name = "unknown";
             a.helo = "vm";
             a.client_address = "198.51.100.7";
         },
         "Received: from vm (unknown [198.51.100.7])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"
         "\tfor <someone@test.example>; Fri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
        {"no name given at all is unknown", [](Arrival &a) { a.client_name.clear(); },
         "Received: from mail.example.org (unknown [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"
         "\tfor <someone@test.example>; Fri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
        {"no HELO: the client's name stands for it", [](Arrival &a) { a.helo.clear(); },
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"
         "\tfor <someone@test.example>; Fri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
        {"an IPv6 client is an IPv6: literal, a HELO literal as sent",
         [](Arrival &a) {
             // The IPv6: prefix is added to the address only. The HELO already has its own and is
             // copied, so it must not get a second one.
             a.client_address = "2001:db8::5";
             a.helo = "[IPv6:2001:db8::5]";
         },
         "Received: from [IPv6:2001:db8::5] (mail.example.org [IPv6:2001:db8::5])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"
         "\tfor <someone@test.example>; Fri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
        {"an authenticated client: ESMTPA", [](Arrival &a) { a.authenticated = true; },
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTPA id 68A1DA740C0\r\n"
         "\tfor <someone@test.example>; Fri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
        {"an encrypted session: ESMTPS", [](Arrival &a) { a.encrypted = true; },
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTPS id 68A1DA740C0\r\n"
         "\tfor <someone@test.example>; Fri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
        {"both: ESMTPSA",
         [](Arrival &a) {
             // The letters have a fixed order, S for encryption before A for authentication,
             // whichever flag was set first.
             a.encrypted = true;
             a.authenticated = true;
         },
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTPSA id 68A1DA740C0\r\n"
         "\tfor <someone@test.example>; Fri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
        {"no queue id: no id part", [](Arrival &a) { a.queue_id.clear(); },
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP\r\n"
         "\tfor <someone@test.example>; Fri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
        {"another mail_name", [](Arrival &a) { a.mail_name = "Mailhub"; },
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Mailhub) with ESMTP id 68A1DA740C0\r\n"
         "\tfor <someone@test.example>; Fri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
        {"a recipient whose local part is no dot-atom is quoted",
         [](Arrival &a) { a.recipients = {"john doe@test.example"}; },
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"
         "\tfor <\"john doe\"@test.example>; Fri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
        {"control bytes from the client cannot break the line",
         [](Arrival &a) {
             a.helo = "evil\r\nX-Spam: no";
             a.recipients = {"a\nb@test.example"};
         },
         "Received: from evil??X-Spam: no (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"
         "\tfor <\"a?b\"@test.example>; Fri, 25 Dec 2026 13:12:31 +0000 (UTC)\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new arrival for each row, because change edits it in place.
        Arrival arrival = outside_client();
        c.change(arrival);
        EXPECT_EQ(bmimilter::received_line(arrival), c.want);
    }
}

// The offset is given in seconds and printed as hours and minutes under one sign. For -(3 * 3600 +
// 1800) that is -12600 seconds, or 210 minutes west, printed as -0330; rounding the hours down
// instead of towards zero would give -04.
TEST(ReceivedLine, TheDateHasPostfixsPaddedDayOffsetAndZoneName)
{
    struct Case {
        const char *name;
        std::tm local;
        std::string want;
    };
    const Case cases[] = {
        {"UTC", christmas(0, "UTC"), "Fri, 25 Dec 2026 13:12:31 +0000 (UTC)"},
        {"a zone east of UTC", christmas(3600, "CET"), "Fri, 25 Dec 2026 13:12:31 +0100 (CET)"},
        {"a zone west of UTC", christmas(-5 * 3600, "EST"), "Fri, 25 Dec 2026 13:12:31 -0500 (EST)"},
        {"a half-hour zone west of UTC", christmas(-(3 * 3600 + 1800), "NST"), "Fri, 25 Dec 2026 13:12:31 -0330 (NST)"},
        {"a quarter-hour zone east", christmas(5 * 3600 + 2700, "+0545"), "Fri, 25 Dec 2026 13:12:31 +0545 (+0545)"},
        {"a single-digit day is padded with a blank", christmas(0, "UTC", 4), "Fri,  4 Dec 2026 13:12:31 +0000 (UTC)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bmimilter::mail_date(c.local), c.want);
    }
}

// The zone of the machine running the test is not known, and west of UTC the moment 0 still falls
// on 31 December 1969. So only the length is compared, which stays the same because the day is
// padded to two places.
TEST(ReceivedLine, LocalTimeCarriesTheZoneForTheDate)
{
    const std::tm local = bmimilter::local_time(0);
    EXPECT_NE(local.tm_zone, nullptr);
    // The sample text ends with the opening bracket; the zone name and 1 for the closing bracket
    // complete the length.
    EXPECT_EQ(bmimilter::mail_date(local).size(),
              std::string("Thu,  1 Jan 1970 00:00:00 +0000 (").size() + std::string(local.tm_zone).size() + 1);
}

TEST(ReturnPathLine, NamesTheEnvelopeSenderAsDeliveryDoes)
{
    struct Case {
        const char *name;
        std::string sender;
        std::string want;
    };
    // Quotes go around the local part only, and only when it is no dot-atom: single dots between
    // letters are fine, two in a row are not. In the last row the CR LF stands behind the '@', so
    // it is replaced but nothing is quoted.
    const Case cases[] = {
        {"a bare address", "a@example.org", "Return-Path: <a@example.org>\r\n"},
        {"an address in brackets", "<a@example.org>", "Return-Path: <a@example.org>\r\n"},
        {"the null sender", "<>", "Return-Path: <>\r\n"},
        {"an empty sender is the null sender", "", "Return-Path: <>\r\n"},
        {"a dotted local part stays as it is", "first.last@example.org", "Return-Path: <first.last@example.org>\r\n"},
        {"a local part with a blank is quoted", "a b@example.org", "Return-Path: <\"a b\"@example.org>\r\n"},
        {"two dots in a row are quoted", "a..b@example.org", "Return-Path: <\"a..b\"@example.org>\r\n"},
        {"a quote inside is escaped", "a\"b@example.org", "Return-Path: <\"a\\\"b\"@example.org>\r\n"},
        {"a local part with no domain", "postmaster", "Return-Path: <postmaster>\r\n"},
        {"a CR LF cannot start a new field", "a@example.org\r\nX-Forged: yes",
         "Return-Path: <a@example.org??X-Forged: yes>\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bmimilter::return_path_line(c.sender), c.want);
    }
}

// The text has the form name [address], with a remark behind it when the name did not verify. The
// name is then given up for "unknown" while the address is kept. Without a closed bracket pair
// that holds something there is no result at all.
TEST(ClientFromMacro, ReadsNameAndAddressOfTheUnderscoreMacro)
{
    struct Case {
        const char *name;
        std::string macro;
        std::optional<bmimilter::ClientIdentity> want;
    };
    const Case cases[] = {
        {"a verified name", "mail.example.org [192.0.2.10]",
         bmimilter::ClientIdentity{"mail.example.org", "192.0.2.10"}},
        {"no name", "unknown [198.51.100.7]", bmimilter::ClientIdentity{"unknown", "198.51.100.7"}},
        {"a name that did not verify is unknown", "ptr.example.net [192.0.2.11] (may be forged)",
         bmimilter::ClientIdentity{"unknown", "192.0.2.11"}},
        {"an IPv6 address", "mail.example.org [2001:db8::5]",
         bmimilter::ClientIdentity{"mail.example.org", "2001:db8::5"}},
        {"no brackets", "mail.example.org", std::nullopt},
        {"empty brackets", "mail.example.org []", std::nullopt},
        {"an unclosed bracket", "mail.example.org [192.0.2.10", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<bmimilter::ClientIdentity> got = bmimilter::client_from_macro(c.macro);
        // ASSERT and not EXPECT, because it leaves the test on a mismatch: going on with a result
        // where none was wanted would dereference the empty c.want.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        // When both are empty there is nothing left to compare.
        if (got) {
            EXPECT_EQ(got->name, c.want->name);
            EXPECT_EQ(got->address, c.want->address);
        }
    }
}

} // namespace
