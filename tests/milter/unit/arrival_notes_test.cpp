// The arrival of a message as the milter steps and the MTA's macros tell
// it, turned into the trace lines spamd is given: each macro Postfix may
// send or leave out, the fallbacks, and what one message of a connection
// leaves behind for the next.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "arrival_notes.h"

namespace {

using Macros = std::map<std::string, std::string>;

// The returned function holds a reference to the map, so the map must outlive it. A temporary, as
// in lookup({}), lives until the end of the full expression, which covers the one call it is
// passed to.
bmimilter::MacroLookup lookup(const Macros &macros)
{
    // A macro that was not sent gives nullptr, one sent empty gives "". The queue id test below
    // needs the two kept apart.
    return [&macros](const char *name) -> const char * {
        const auto found = macros.find(name);
        return found != macros.end() ? found->second.c_str() : nullptr;
    };
}

// Names longer than one character carry their braces as part of the key. "_" repeats the client's
// name and address in one value, so cases that leave out {client_name} and {client_addr} can show
// it standing in for them.
const Macros kPostfixConnect = {{"j", "mx.test.example"},
                                {"{daemon_name}", "mx.test.example"},
                                {"_", "mail.example.org [192.0.2.10]"},
                                {"{client_addr}", "192.0.2.10"},
                                {"{client_name}", "mail.example.org"}};
// The queue id is no connect macro: it is first handed over with the MAIL step, and tests replace
// this map to change or withhold it.
const Macros kPostfixMail = {{"i", "68A1DA740C0"}};

std::string this_host()
{
    // The zeroed buffer and the size less one keep the name terminated even if it is cut short, a
    // case in which gethostname need not write the NUL.
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// The Received line's first two lines (the date varies with the zone).
std::string first_lines(const std::string &trace)
{
    // `by` points at the CRLF that ends the first line, so the search for the second line's end
    // starts two characters later; otherwise it would find that same CRLF. The result includes the
    // closing CRLF. A trace without a Received line makes substr throw, which fails the test.
    const std::size_t received = trace.find("Received: ");
    const std::size_t by = trace.find("\r\n\tby ", received);
    const std::size_t end = trace.find("\r\n", by + 2);
    return trace.substr(received, end + 2 - received);
}

TEST(ArrivalNotes, TheMacrosPostfixSendsMakeItsReceivedLine)
{
    // One set of macros per milter step, because the step at which a macro arrives matters:
    // {tls_version} is given at HELO, {auth_type} at MAIL. An empty `helo` means that the step
    // does not take place.
    struct Case {
        const char *name;
        Macros connect;
        std::string socket_address;
        std::string helo;
        Macros helo_macros;
        Macros mail;
        std::string want;
    };
    // The HELO name stands before the parenthesis, the looked-up name and address inside it. TLS
    // adds S and authentication adds A to ESMTP, giving ESMTPSA. An IPv6 address is written with
    // one "IPv6:" tag, whether it came bare or tagged: both "2001:db8::5" and "IPv6:2001:db8::5"
    // end as [IPv6:2001:db8::5], and "ipv6:::1" as [IPv6:::1].
    const Case cases[] = {
        {"everything asked for was sent",
         kPostfixConnect,
         "192.0.2.10",
         "mail.example.org",
         {},
         kPostfixMail,
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"},
        {"only _ was sent: name and address come from it",
         {{"j", "mx.test.example"}, {"_", "mail.example.org [192.0.2.10]"}},
         "192.0.2.10",
         "mail.example.org",
         {},
         kPostfixMail,
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"},
        {"_ of a name that may be forged gives unknown",
         {{"j", "mx.test.example"}, {"_", "ptr.example.net [192.0.2.11] (may be forged)"}},
         "192.0.2.11",
         "ptr",
         {},
         kPostfixMail,
         "Received: from ptr (unknown [192.0.2.11])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"},
        {"no macros at all: the socket's address, an unknown name, this host, no id",
         {},
         "192.0.2.12",
         "helo.example",
         {},
         {},
         "Received: from helo.example (unknown [192.0.2.12])\r\n"
         "\tby " +
             this_host() + " (Postfix) with ESMTP\r\n"},
        {"{daemon_name} stands in for j",
         {{"{daemon_name}", "mx2.test.example"}, {"{client_addr}", "192.0.2.13"}},
         "192.0.2.13",
         "h",
         {},
         kPostfixMail,
         "Received: from h (unknown [192.0.2.13])\r\n"
         "\tby mx2.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"},
        {"no HELO: the name stands for it",
         kPostfixConnect,
         "192.0.2.10",
         "",
         {},
         kPostfixMail,
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"},
        {"TLS and authentication",
         kPostfixConnect,
         "192.0.2.10",
         "mail.example.org",
         {{"{tls_version}", "TLSv1.3"}},
         {{"i", "68A1DA740C0"}, {"{auth_type}", "PLAIN"}},
         "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
         "\tby mx.test.example (Postfix) with ESMTPSA id 68A1DA740C0\r\n"},
        {"an IPv6 client named by _ alone, whose address is bare",
         {{"j", "mx.test.example"}, {"_", "unknown [2001:db8::5]"}},
         "2001:db8::5",
         "[IPv6:2001:db8::5]",
         {},
         kPostfixMail,
         "Received: from [IPv6:2001:db8::5] (unknown [IPv6:2001:db8::5])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"},
        // Postfix 3.7 at connect, for XCLIENT ADDR=IPV6:2001:db8::5 as for a
        // client on [::1]: {client_addr} carries the IPv6: tag, _ does not.
        {"an IPv6 client as Postfix sends it: the tag of {client_addr} is not doubled",
         {{"j", "mx.test.example"},
          {"_", "v6.outside.example [2001:db8::5]"},
          {"{client_addr}", "IPv6:2001:db8::5"},
          {"{client_name}", "v6.outside.example"}},
         "2001:db8::5",
         "v6.outside.example",
         {},
         kPostfixMail,
         "Received: from v6.outside.example (v6.outside.example [IPv6:2001:db8::5])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"},
        {"an IPv6 tag in another case is still the tag",
         {{"j", "mx.test.example"}, {"{client_addr}", "ipv6:::1"}, {"{client_name}", "unknown"}},
         "::1",
         "h6",
         {},
         kPostfixMail,
         "Received: from h6 (unknown [IPv6:::1])\r\n"
         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bmimilter::ArrivalNotes notes;
        notes.connected(lookup(c.connect), c.socket_address);
        // Skipping the step differs from greeting with an empty name: it is how a client that
        // never said HELO looks to the notes.
        if (!c.helo.empty())
            notes.greeted(c.helo, lookup(c.helo_macros));
        notes.mail_from("<a@example.org>", lookup(c.mail), 0);
        notes.recipient("<someone@test.example>");
        // No macros are given at this last step, so an id in the trace can only be the one from
        // MAIL.
        const std::string trace = notes.trace_lines(lookup({}));
        // rfind with position 0 matches at the very start or not at all. It also checks that
        // Received follows Return-Path with nothing between them.
        EXPECT_EQ(trace.rfind("Return-Path: <a@example.org>\r\nReceived: ", 0), 0u) << trace;
        EXPECT_EQ(first_lines(trace), c.want);
        // The "for" line is expected because there is exactly one recipient; the date follows the
        // semicolon.
        EXPECT_NE(trace.find("\tfor <someone@test.example>; "), std::string::npos) << trace;
    }
}

// Connect and HELO run once for both messages. What they told must last, while sender, recipients
// and id must be replaced by the second MAIL step.
TEST(ArrivalNotes, EachMessageOfAConnectionHasItsOwnSenderRecipientsAndId)
{
    bmimilter::ArrivalNotes notes;
    notes.connected(lookup(kPostfixConnect), "192.0.2.10");
    notes.greeted("mail.example.org", lookup({}));
    notes.mail_from("<a@example.org>", lookup(kPostfixMail), 0);
    notes.recipient("<someone@test.example>");
    notes.recipient("<sender@test.example>");
    const std::string first = notes.trace_lines(lookup({}));
    // With no "for" line the semicolon comes directly after the id and the date starts the next
    // line.
    EXPECT_NE(first.find("id 68A1DA740C0;\r\n\t"), std::string::npos) << "two recipients give no for: " << first;

    const Macros second_mail = {{"i", "7B2C1A740C1"}};
    // "<>" is the null sender of a bounce and must be written as it is. Had the first message's
    // two recipients been kept, there would now be three and the "for" line checked below would be
    // missing.
    notes.mail_from("<>", lookup(second_mail), 0);
    notes.recipient("<postmaster@test.example>");
    const std::string second = notes.trace_lines(lookup({}));
    EXPECT_EQ(second.rfind("Return-Path: <>\r\n", 0), 0u) << second;
    EXPECT_NE(second.find("from mail.example.org (mail.example.org [192.0.2.10])"), std::string::npos) << second;
    EXPECT_NE(second.find("id 7B2C1A740C1\r\n\tfor <postmaster@test.example>; "), std::string::npos) << second;
}

// trace_lines takes the macros of the DATA step. Its "i" is used when it has a value; otherwise
// the one from MAIL stands.
TEST(ArrivalNotes, TheQueueIdOfTheDataStepIsTheOneWritten)
{
    // Postfix opens the queue file, and so knows the id, only once a
    // recipient is accepted.
    struct Case {
        const char *name;
        Macros mail, data;
        std::string want;
    };
    // Each wanted text ends in CRLF and not in a semicolon, since one recipient puts "for" on the
    // next line. In the last case the lookup returns "", not nullptr, and that must not wipe out
    // the id from MAIL.
    const Case cases[] = {
        {"known only at DATA", {}, {{"i", "7B2C1A740C1"}}, " id 7B2C1A740C1\r\n"},
        {"known at MAIL and at DATA", kPostfixMail, {{"i", "68A1DA740C0"}}, " id 68A1DA740C0\r\n"},
        {"known at MAIL only", kPostfixMail, {}, " id 68A1DA740C0\r\n"},
        {"empty at DATA keeps the one of MAIL", kPostfixMail, {{"i", ""}}, " id 68A1DA740C0\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bmimilter::ArrivalNotes notes;
        notes.connected(lookup(kPostfixConnect), "192.0.2.10");
        notes.mail_from("a@example.org", lookup(c.mail), 0);
        notes.recipient("someone@test.example");
        const std::string trace = notes.trace_lines(lookup(c.data));
        EXPECT_NE(trace.find("with ESMTP" + c.want), std::string::npos) << trace;
    }
}

TEST(ArrivalNotes, ANewConnectStepForgetsTheLastClient)
{
    // Postfix steps through connect again after XCLIENT names another client.
    bmimilter::ArrivalNotes notes;
    // This first client differs from the second in name, address, HELO and TLS, so whatever
    // survives the second connect changes the line: a kept HELO would give "from first", kept TLS
    // "with ESMTPS".
    notes.connected(lookup({{"{client_addr}", "127.0.0.1"}, {"{client_name}", "localhost"}}), "127.0.0.1");
    notes.greeted("first", lookup({{"{tls_version}", "TLSv1.3"}}));
    notes.connected(lookup(kPostfixConnect), "192.0.2.10");
    notes.mail_from("a@example.org", lookup(kPostfixMail), 0);
    const std::string trace = notes.trace_lines(lookup({}));
    // No HELO follows the second connect, so the client's name stands for it. No recipient was
    // named either, which leaves out "for" just as two recipients do and puts the semicolon after
    // the id.
    EXPECT_NE(trace.find("from mail.example.org (mail.example.org [192.0.2.10])\r\n"
                         "\tby mx.test.example (Postfix) with ESMTP id 68A1DA740C0;\r\n"),
              std::string::npos)
        << trace;
}

} // namespace
