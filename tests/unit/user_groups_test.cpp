// Preferences per recipient: the spamd user of a recipient, the groups
// bmiEndBody makes of a message's recipients, one request a group with
// its own User line, and one verdict a group through the verdict calls;
// a group that fails fails the message with every connection closed.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_fixtures.h"
#include "plugin_system.h"
#include "records.h"
#include "scripted_daemon.h"
#include "test_support.h"
#include "user_groups.h"

namespace {

using namespace std::chrono_literals;
using plugin_fixtures::FailingAllocations;
using testing_support::error_text;
using testing_support::LogCapture;
using testing_support::make_message;
using testing_support::make_system;
using testing_support::MessageHandle;
using testing_support::open_descriptor_count;
using testing_support::ScriptedDaemon;
using testing_support::SystemHandle;

// A verdict's text is made from the result line: "Spam: True ; 9.0 / 5.0" comes back below as
// "Spam-Test: True ; 9.0 / 5.0". The two replies carry different scores, so a verdict shows which
// of them it came from.
const std::string kSpam = "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 9.0 / 5.0\r\n\r\n";
const std::string kHam = "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1.0 / 5.0\r\n\r\n";
// It is 24 bytes long, which is the Content-length of a request without envelope lines.
const std::string kBody = "Subject: users\r\n\r\nbody\r\n";

// An unused port: nothing listens, so the system needs no daemon.
std::vector<std::string> options(std::vector<std::string> extra, uint16_t port = 0)
{
    return testing_support::loopback_daemon_options(port != 0 ? port : testing_support::unused_loopback_port(), extra);
}

// Recipients are added in the order given, then the body. The message is handed back before
// bmiEndBody, while its user can still be set and its groups are not made yet. The checks are
// EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
MessageHandle message_to(BmiSystem *system, const std::vector<std::string> &recipients)
{
    MessageHandle message = make_message(system);
    for (const std::string &recipient : recipients)
        EXPECT_EQ(bmiAccumulateTO(recipient.c_str(), nullptr, message.get()), 0u);
    EXPECT_EQ(bmiAccumulateBody(kBody.data(), static_cast<unsigned>(kBody.size()), message.get()), 0u);
    return message;
}

// A verdict as a host walks it: its user and its recipients.
struct GroupSeen {
    std::string user;
    std::vector<std::string> recipients;
    // Compares the user and the recipients, order included, so a whole walk can be checked with
    // one EXPECT_EQ.
    bool operator==(const GroupSeen &) const = default;
};

// Goes through the plug-in's verdict calls and not the next_verdict chain, so what is compared is
// what a host would see.
std::vector<GroupSeen> walk(const BmiMessage *message)
{
    std::vector<GroupSeen> seen;
    const BmiVerdict *verdict = nullptr;
    EXPECT_EQ(bmiAccessFirstVerdict(message, &verdict), 0u);
    // The bound ends the walk should the chain ever loop back on itself; no message here comes
    // near 64 verdicts.
    for (int n = 0; verdict != nullptr && n < 64; n++) {
        // The user is copied into a string, which must not be built from null.
        // bmiVerdictAccessUser gives null for a null verdict, and the loop's condition has ruled
        // that out.
        GroupSeen group{bmiVerdictAccessUser(verdict), {}};
        for (const BmiRecipient *r = bmiVerdictAccessFirstRecipient(verdict); r != nullptr;
             r = bmiVerdictAccessNextRecipient(verdict, r))
            group.recipients.emplace_back(bmiRecipientAccessAddress(r));
        seen.push_back(std::move(group));
        // Starts as null, so a call that fails without writing it ends the walk instead of
        // repeating a verdict.
        const BmiVerdict *next = nullptr;
        EXPECT_EQ(bmiAccessNextVerdict(message, verdict, &next), 0u);
        verdict = next;
    }
    return seen;
}

std::string describe(const std::vector<GroupSeen> &groups)
{
    std::string text;
    for (const GroupSeen &g : groups) {
        text += "[" + g.user + ":";
        for (const std::string &r : g.recipients)
            text += " " + r;
        text += "]";
    }
    return text;
}

// The connections bmiEndBody left open, one a verdict, by their files'
// identities: a daemon closing its listener changes the count of open
// descriptors, not these.
std::vector<testing_support::DescriptorIdentity> connections_of(const BmiMessage *message)
{
    // Has to run after bmiEndBody and before bmiEndMessage, while the sockets are open and tcp_sd
    // still names them. The message is itself the first verdict, so the walk starts with it and
    // follows next_verdict.
    std::vector<testing_support::DescriptorIdentity> open;
    for (const BmiMessage *v = message; v != nullptr; v = v->next_verdict) {
        EXPECT_GE(v->tcp_sd, 0) << "bmiEndBody opens every group's connection";
        open.push_back(testing_support::identify_descriptor(v->tcp_sd));
    }
    return open;
}

bool all_closed(const std::vector<testing_support::DescriptorIdentity> &connections)
{
    // An empty list counts as all closed, which the case of a refused connect relies on.
    return std::all_of(connections.begin(), connections.end(), testing_support::descriptor_was_closed);
}

std::string mapped_user(const BmiSystem *system, const char *recipient, BmiError *code)
{
    // The call wants room for VSTRING_MAX characters and the terminating zero, whatever the length
    // of the user. The filler text shows up in the comparison if the call returns without writing.
    char user[VSTRING_MAX + 1] = "unwritten";
    *code = bmiMapRecipientUser(system, recipient, user, sizeof user);
    return user;
}

TEST(RecipientUser, EachFormNamesTheUserAndAnUnsafeOrEmptyOneTakesUsername)
{
    struct Case {
        const char *name;
        const char *form;
        const char *recipient;
        const char *want;
    };
    // Blanks around the address and one pair of brackets go, and the case is lowered. The last @
    // divides, so "a@b"@example.org has the local part "a@b" with its quotes. A result that is
    // empty, or that holds a blank or a control byte, which could break up the User line, gives
    // way to USERNAME.
    const Case cases[] = {
        {"the whole address, bare and lower-cased", "address", " <Alice@Example.COM> ", "alice@example.com"},
        {"the local part", "local_part", "<Bob@Example.org>", "bob"},
        {"a local part before the last @", "local_part", "\"a@b\"@example.org", "\"a@b\""},
        {"no @: the whole of it is the local part", "local_part", "Postmaster", "postmaster"},
        {"the domain", "domain", "carol@Mail.Example.org", "mail.example.org"},
        {"no @: no domain, so USERNAME", "domain", "postmaster", "fallback"},
        {"an empty local part: USERNAME", "local_part", "@example.org", "fallback"},
        {"the null path: USERNAME", "address", "<>", "fallback"},
        {"a blank in the name: USERNAME", "local_part", "a b@example.org", "fallback"},
        {"a control byte in the name: USERNAME", "local_part", "a\rb@example.org", "fallback"},
        {"DEL in the name: USERNAME", "domain", "a@x\x7f.example", "fallback"},
        {"only one pair of brackets goes", "address", "<<d@example.org>>", "<d@example.org>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SystemHandle system = make_system(options({std::string("USER_BY_RECIPIENT=") + c.form, "USERNAME=fallback"}));
        ASSERT_TRUE(system);
        // Starts as a failure, so the 0 below has to come from the call. Falling back to USERNAME
        // is a success too, unlike having no mapping at all.
        BmiError code = 1;
        EXPECT_EQ(mapped_user(system.get(), c.recipient, &code), c.want);
        EXPECT_EQ(code, 0u);
    }
}

TEST(RecipientUser, WithoutTheMappingEveryRecipientTakesUsernameAndTheCallSaysSo)
{
    SystemHandle system = make_system(options({"USERNAME=fallback"}));
    ASSERT_TRUE(system);
    BmiError code = 0;
    // The name is written although the code is not 0, so a caller that stops at the code would
    // miss USERNAME.
    EXPECT_EQ(mapped_user(system.get(), "alice@example.org", &code), "fallback");
    EXPECT_EQ(code, BMI_E_NOT_SUPPORTED);

    // One byte short of the size the call asks for. It is refused for its size alone, though
    // "fallback" would fit, and before a byte is written.
    char small[VSTRING_MAX] = "untouched";
    EXPECT_EQ(bmiMapRecipientUser(system.get(), "a@b", small, sizeof small), BMI_E_BAD_ARGUMENT);
    EXPECT_STREQ(small, "untouched");
    EXPECT_EQ(bmiMapRecipientUser(nullptr, "a@b", small, VSTRING_MAX + 1), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(bmiMapRecipientUser(system.get(), nullptr, small, VSTRING_MAX + 1), BMI_E_BAD_ARGUMENT);
}

TEST(RecipientUser, AFallbackNamesTheRecipientEscapedAtDebugOneOnly)
{
    for (const char *debug : {"DEBUG=0", "DEBUG=1"}) {
        SCOPED_TRACE(debug);
        SystemHandle system = make_system(options({"USER_BY_RECIPIENT=local_part", debug}));
        ASSERT_TRUE(system);
        LogCapture log;
        BmiError code = 0;
        EXPECT_EQ(mapped_user(system.get(), "a\r\nX-Forged: 1@example.org", &code), "");
        const bool logged =
            log.has("Recipient a\\r\\nX-Forged: 1@example.org maps to no user a request may name; it takes USERNAME");
        EXPECT_EQ(logged, std::string(debug) == "DEBUG=1");
        EXPECT_EQ(log.count_containing("X-Forged"), logged ? 1 : 0) << "no line of the envelope's making";
    }
}

TEST(UserGroups, RecipientsGoToTheGroupOfTheirUserInTheOrderOfTheirFirstRecipient)
{
    struct Case {
        const char *name;
        std::vector<std::string> settings;
        std::vector<std::string> recipients; // in bmiAccumulateTO order
        std::vector<GroupSeen> want;
        int want_overflow_lines = 0;
    };
    // Groups stand in the order of their first recipient, but recipients within a group stand
    // newest first. With MAX_USER_GROUPS=3, a and b take the two places for other users; c@1 is
    // over the bound and makes USERNAME's group, a@2 still joins a, and d@1 follows c@1. Two
    // recipients overflow, yet one line is logged. With 2, the group of spam@1 uses up no place,
    // so a gets one and b@1 goes to spam.
    const Case cases[] = {
        {"without the mapping: one group, USERNAME, every recipient newest first",
         {"USERNAME=spam"},
         {"a@x", "b@x"},
         {{"spam", {"b@x", "a@x"}}}},
        {"one user: one group, nothing further",
         {"USER_BY_RECIPIENT=domain"},
         {"a@x.example", "b@X.example"},
         {{"x.example", {"b@X.example", "a@x.example"}}}},
        {"groups in first-recipient order, newest first within each",
         {"USER_BY_RECIPIENT=local_part"},
         {"a@1", "b@1", "A@2", "c@1"},
         {{"a", {"A@2", "a@1"}}, {"b", {"b@1"}}, {"c", {"c@1"}}}},
        {"USERNAME's own recipients share its group wherever it stands",
         {"USER_BY_RECIPIENT=local_part", "USERNAME=spam"},
         {"a@1", "spam@1", "b@1", "spam@2"},
         {{"a", {"a@1"}}, {"spam", {"spam@2", "spam@1"}}, {"b", {"b@1"}}}},
        {"unsafe and empty names from the envelope go with USERNAME",
         {"USER_BY_RECIPIENT=local_part", "USERNAME=spam"},
         {"a b@1", "ok@1", "@1"},
         {{"spam", {"@1", "a b@1"}}, {"ok", {"ok@1"}}}},
        {"an empty USERNAME is a group without a User line",
         {"USER_BY_RECIPIENT=domain"},
         {"nodomain", "a@x"},
         {{"", {"nodomain"}}, {"x", {"a@x"}}}},
        {"past MAX_USER_GROUPS - 1 other users, USERNAME's group, made when needed, logged once",
         {"USER_BY_RECIPIENT=local_part", "USERNAME=spam", "MAX_USER_GROUPS=3", "DEBUG=1"},
         {"a@1", "b@1", "c@1", "a@2", "d@1"},
         {{"a", {"a@2", "a@1"}}, {"b", {"b@1"}}, {"spam", {"d@1", "c@1"}}},
         1},
        {"USERNAME's recipients do not count against the bound",
         {"USER_BY_RECIPIENT=local_part", "USERNAME=spam", "MAX_USER_GROUPS=2"},
         {"spam@1", "a@1", "b@1"},
         {{"spam", {"b@1", "spam@1"}}, {"a", {"a@1"}}}},
        {"MAX_USER_GROUPS=1: every recipient with USERNAME",
         {"USER_BY_RECIPIENT=local_part", "USERNAME=spam", "MAX_USER_GROUPS=1", "DEBUG=1"},
         {"a@1", "b@1"},
         {{"spam", {"b@1", "a@1"}}},
         1},
        {"no recipient: one group, USERNAME", {"USER_BY_RECIPIENT=local_part", "USERNAME=spam"}, {}, {{"spam", {}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SystemHandle system = make_system(options(c.settings));
        ASSERT_TRUE(system);
        MessageHandle message = message_to(system.get(), c.recipients);
        LogCapture log;
        // Called directly and not through bmiEndBody, so the grouping is checked without a daemon.
        ASSERT_EQ(mtacli::make_user_groups(*message), 0u);
        const std::vector<GroupSeen> got = walk(message.get());
        EXPECT_EQ(got, c.want) << "got " << describe(got) << ", want " << describe(c.want);
        EXPECT_EQ(log.count_containing("goes with USERNAME's request: MAX_USER_GROUPS"), c.want_overflow_lines);
        EXPECT_EQ(mtacli::make_user_groups(*message), 0u);
        EXPECT_EQ(walk(message.get()), got) << "the groups are made once";
    }
}

TEST(UserGroups, SetMessageUserJudgesTheWholeMessageForOneUserBeforeEndBodyOnly)
{
    SystemHandle system = make_system(options({"USER_BY_RECIPIENT=local_part", "USERNAME=spam"}));
    ASSERT_TRUE(system);
    MessageHandle message = message_to(system.get(), {"a@1", "b@1"});
    // A blank or a control byte could break up the User line the name is sent in, and 258
    // characters are more than the call accepts.
    for (const std::string &refused :
         {std::string("a b"), std::string("tab\t"), std::string("cr\r"), std::string("del\x7f"), std::string(258, 'x')})
        EXPECT_EQ(bmiSetMessageUser(message.get(), refused.c_str()), BMI_E_BAD_ARGUMENT) << refused;
    EXPECT_EQ(bmiVerdictAccessUser(message.get()), std::string("spam")) << "a refused name changes nothing";
    EXPECT_EQ(bmiSetMessageUser(nullptr, "carol"), BMI_E_BAD_ARGUMENT);

    // The empty name is accepted, unlike those above, and the next call replaces it: the last
    // accepted user holds.
    EXPECT_EQ(bmiSetMessageUser(message.get(), ""), 0u);
    EXPECT_EQ(bmiSetMessageUser(message.get(), "carol"), 0u);
    ASSERT_EQ(mtacli::make_user_groups(*message), 0u);
    // The user set by hand overrides the mapping: under local_part a@1 and b@1 would be two
    // groups, but here they share carol's.
    EXPECT_EQ(walk(message.get()), (std::vector<GroupSeen>{{"carol", {"b@1", "a@1"}}}));
    // make_user_groups stands in for bmiEndBody here. Once the groups are made the user can no
    // longer be changed, so the verdicts keep the users they were made for.
    EXPECT_EQ(bmiSetMessageUser(message.get(), "dave"), BMI_E_BAD_ARGUMENT) << "after bmiEndBody";

    MessageHandle back = message_to(system.get(), {"a@1", "b@1"});
    EXPECT_EQ(bmiSetMessageUser(back.get(), "carol"), 0u);
    EXPECT_EQ(bmiSetMessageUser(back.get(), nullptr), 0u) << "NULL goes back to the mapping";
    ASSERT_EQ(mtacli::make_user_groups(*back), 0u);
    EXPECT_EQ(walk(back.get()), (std::vector<GroupSeen>{{"a", {"a@1"}}, {"b", {"b@1"}}}));
}

TEST(UserGroups, UsernameItselfIsTakenEvenWhereOtherNamesLikeItAreNot)
{
    SystemHandle system = make_system(options({"USERNAME=two words"}));
    ASSERT_TRUE(system);
    MessageHandle message = message_to(system.get(), {"a@1"});
    // The name holds a blank, for which "a b" is refused in the test above. Being equal to the
    // configured USERNAME is what lets it through.
    EXPECT_EQ(bmiSetMessageUser(message.get(), "two words"), 0u);
    EXPECT_EQ(bmiVerdictAccessUser(message.get()), std::string("two words"));
}

TEST(UserGroups, WithoutMemoryForTheVerdictsNothingIsSentAndNoRecipientIsLost)
{
    // Two connections serve the two groups of the second bmiEndBody; the first call must use none.
    ScriptedDaemon daemon(ScriptedDaemon::answers(kHam), {.connections = 2, .lifetime = 10s});
    SystemHandle system = make_system(options({"USER_BY_RECIPIENT=local_part", "USERNAME=spam"}, daemon.port()));
    ASSERT_TRUE(system);
    MessageHandle message = message_to(system.get(), {"a@1", "b@1", "a@2"});
    // Counted once the daemon, the system and the message exist, so that their own descriptors are
    // in the count already.
    const int before = open_descriptor_count();
    {
        // Allocations fail inside this block alone; the checks after it and the second bmiEndBody
        // need memory again.
        FailingAllocations none(0);
        EXPECT_EQ(bmiEndBody(message.get()), BMI_E_NO_MEMORY);
    }
    EXPECT_EQ(error_text(message.get()), "Error allocating the verdicts of the SpamAssassin users");
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_EQ(daemon.served(), 0) << "nothing may be sent";
    // After the failure the message must stand as it did before the grouping: one verdict for
    // USERNAME with all three recipients, none of them moved into a half-made group. The second
    // bmiEndBody depends on that.
    const std::vector<GroupSeen> kept = walk(message.get());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].user, "spam");
    EXPECT_EQ(kept[0].recipients.size(), 3u);

    // With memory again, the next bmiEndBody groups them and sends both.
    ASSERT_EQ(bmiEndBody(message.get()), 0u);
    ASSERT_EQ(bmiEndMessage(message.get()), 0u);
    EXPECT_EQ(walk(message.get()), (std::vector<GroupSeen>{{"a", {"a@2", "a@1"}}, {"b", {"b@1"}}}));
}

TEST(UserRequests, EachGroupSendsTheMessageWithItsOwnUserLineAndGetsItsOwnVerdict)
{
    // A pool of two: the groups start at the next daemon in turn, so the
    // first group's request goes to the spam daemon, the second's to the
    // ham daemon, the third's to the spam daemon again.
    ScriptedDaemon spam(ScriptedDaemon::answers(kSpam), {.connections = 2, .lifetime = 10s});
    ScriptedDaemon ham(ScriptedDaemon::answers(kHam), {.connections = 1, .lifetime = 10s});
    SystemHandle system =
        make_system({"HOST=127.0.0.1:" + std::to_string(spam.port()) + ",127.0.0.1:" + std::to_string(ham.port()),
                     "USER_BY_RECIPIENT=domain", "MODE=1", "DEBUG=-1"});
    ASSERT_TRUE(system);
    MessageHandle message = message_to(system.get(), {"a@one", "b@two", "nodomain"});
    ASSERT_EQ(bmiEndBody(message.get()), 0u) << error_text(message.get());
    // Recorded now because bmiEndMessage closes them. They are checked later by identity and not
    // by number, as a closed descriptor's number can be reused by another file.
    const auto connections = connections_of(message.get());
    EXPECT_EQ(connections.size(), 3u);
    ASSERT_EQ(bmiEndMessage(message.get()), 0u) << error_text(message.get());
    EXPECT_TRUE(all_closed(connections)) << "every connection is closed after the answers";

    // A daemon's requests are read after it has served them, so both waits come first. The indexes
    // are each daemon's own: spam.request(1) is the third group's request.
    ASSERT_TRUE(spam.wait_until_served(2));
    ASSERT_TRUE(ham.wait_until_served(1));
    const std::string length = "Content-length: " + std::to_string(kBody.size()) + "\r\n";
    EXPECT_EQ(spam.request(0).header, "CHECK SPAMC/1.2\r\n" + length + "User: one\r\n\r\n");
    EXPECT_EQ(ham.request(0).header, "CHECK SPAMC/1.2\r\n" + length + "User: two\r\n\r\n");
    // nodomain has no @ and USERNAME is not set, so the user is empty. The User line is then left
    // out, not sent empty.
    EXPECT_EQ(spam.request(1).header, "CHECK SPAMC/1.2\r\n" + length + "\r\n") << "no User line for no user";
    for (const auto &request : {spam.request(0), ham.request(0), spam.request(1)})
        EXPECT_EQ(request.content, kBody);

    struct Want {
        const char *user;
        const char *line;
        const char *destination;
        BmiBool is_default;
        const char *recipient;
    };
    // The rows follow the order of the groups. A spam verdict has its own text as the destination
    // and is not the default; a ham verdict goes to "Default" and is.
    const Want want[] = {
        {"one", "Spam-Test: True ; 9.0 / 5.0", "Spam-Test: True ; 9.0 / 5.0", BMI_FALSE, "a@one"},
        {"two", "Spam-Test: False ; 1.0 / 5.0", "Default", BMI_TRUE, "b@two"},
        {"", "Spam-Test: True ; 9.0 / 5.0", "Spam-Test: True ; 9.0 / 5.0", BMI_FALSE, "nodomain"},
    };
    LogCapture log;
    const BmiVerdict *verdict = nullptr;
    ASSERT_EQ(bmiAccessFirstVerdict(message.get(), &verdict), 0u);
    EXPECT_EQ(verdict, message.get()) << "the first verdict is the message";
    for (const Want &w : want) {
        SCOPED_TRACE(w.user);
        ASSERT_NE(verdict, nullptr);
        EXPECT_STREQ(bmiVerdictAccessUser(verdict), w.user);
        EXPECT_STREQ(bmiVerdictAccessDestination(verdict), w.destination);
        EXPECT_EQ(bmiVerdictDestinationIsDefault(verdict), w.is_default);
        EXPECT_EQ(bmiVerdictError(verdict), 0u);
        const BmiRecipient *recipient = bmiVerdictAccessFirstRecipient(verdict);
        ASSERT_NE(recipient, nullptr);
        EXPECT_STREQ(bmiRecipientAccessAddress(recipient), w.recipient);
        EXPECT_TRUE(log.has(std::string("  Recipient for current verdict ") + w.recipient));
        EXPECT_EQ(bmiVerdictAccessNextRecipient(verdict, recipient), nullptr);
        // bmiCreateStrFromVerdict hands out a string that the caller owns and gives back with
        // bmiFreeStr.
        char *copy = nullptr;
        EXPECT_EQ(bmiCreateStrFromVerdict(verdict, &copy), 0u);
        EXPECT_STREQ(copy, w.line);
        bmiFreeStr(copy);
        const BmiVerdict *next = nullptr;
        ASSERT_EQ(bmiAccessNextVerdict(message.get(), verdict, &next), 0u);
        verdict = next;
    }
    EXPECT_EQ(verdict, nullptr);

    // Starts as non-null, so the null checked below has to be written by the call.
    const BmiVerdict *none = message.get();
    EXPECT_EQ(bmiAccessNextVerdict(message.get(), nullptr, &none), 0u);
    EXPECT_EQ(none, nullptr) << "a null previous verdict ends the walk";
    EXPECT_EQ(bmiVerdictAccessUser(nullptr), nullptr);
}

TEST(UserRequests, WithEnvelopeEveryGroupsRequestCarriesTheEnvelopeLinesInItsLength)
{
    // A daemon that reads until the half-close, which every group sends.
    ScriptedDaemon daemon({ScriptedDaemon::read_until_end(), ScriptedDaemon::send(kHam)},
                          {.connections = 2, .lifetime = 10s});
    SystemHandle system =
        make_system(options({"USER_BY_RECIPIENT=local_part", "ENVELOPE=1", "HALF_CLOSE=1"}, daemon.port()));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    ASSERT_EQ(bmiProcessFROM("<s@example.org>", message.get()), 0u);
    for (const char *recipient : {"<a@x>", "<b@x>"})
        ASSERT_EQ(bmiAccumulateTO(recipient, nullptr, message.get()), 0u);
    ASSERT_EQ(bmiAccumulateBody(kBody.data(), static_cast<unsigned>(kBody.size()), message.get()), 0u);
    ASSERT_EQ(bmiEndBody(message.get()), 0u) << error_text(message.get());
    ASSERT_EQ(bmiEndMessage(message.get()), 0u) << error_text(message.get());
    ASSERT_TRUE(daemon.wait_until_served(2));

    // Both recipients appear in both requests, although each group holds just one of them. The
    // header has to count these lines too: 78 bytes of envelope and 24 of body make a
    // Content-length of 102.
    const std::string envelope = "X-Envelope-From: <s@example.org>\r\nX-Envelope-To: <a@x>\r\nX-Envelope-To: <b@x>\r\n";
    for (std::size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const testing_support::ReceivedRequest request = daemon.request(i);
        const std::string user = i == 0 ? "a" : "b";
        EXPECT_EQ(request.header,
                  "CHECK SPAMC/1.2\r\nContent-length: " + std::to_string(envelope.size() + kBody.size()) +
                      "\r\nUser: " + user + "\r\n\r\n");
        EXPECT_EQ(request.content, envelope + kBody);
        EXPECT_TRUE(request.saw_end_of_stream) << "HALF_CLOSE=1 holds for every group";
    }
}

TEST(UserRequests, FreeMessageClosesEveryGroupsConnectionThatWasNeverRead)
{
    // This daemon reads the request and never answers, so no verdict arrives and a connection ends
    // when the plug-in closes it.
    ScriptedDaemon daemon({ScriptedDaemon::read_request(), ScriptedDaemon::await_close()},
                          {.connections = 3, .lifetime = 10s});
    SystemHandle system = make_system(options({"USER_BY_RECIPIENT=local_part"}, daemon.port()));
    ASSERT_TRUE(system);
    MessageHandle message = message_to(system.get(), {"a@1", "b@1", "c@1"});
    ASSERT_EQ(bmiEndBody(message.get()), 0u) << error_text(message.get());
    // Recorded before the message is freed, since its chain and descriptors cannot be read
    // afterwards.
    const auto connections = connections_of(message.get());
    ASSERT_EQ(connections.size(), 3u);

    message.reset(); // bmiFreeMessage, with no bmiEndMessage
    EXPECT_TRUE(all_closed(connections));
    ASSERT_TRUE(daemon.wait_until_served(3));
    // The daemon's side confirms it: the peer saw the close, and not just this process a
    // descriptor gone.
    for (std::size_t i = 0; i < 3; i++)
        EXPECT_TRUE(daemon.request(i).peer_closed) << "connection " << i;
}

TEST(UserRequests, AFailingGroupFailsTheMessageNamesItsUserAndClosesEverySocket)
{
    struct Case {
        const char *name;
        ScriptedDaemon::Script second; // b's daemon; empty: no daemon listens at all
        bool fails_end_body;
        const char *want_text;
        const char *want_user;
    };
    // In the first row bmiEndBody fails, because the connects are made there. In the other two it
    // succeeds, and the bad answer is met in bmiEndMessage. a's answer is sound, so b is the first
    // to fail, and c's connection, open by then, must not be left behind.
    const Case cases[] = {
        {"no daemon takes the connect: the first group fails, the rest are not tried",
         {},
         true,
         "Error connecting to SpamAssassin server",
         "a"},
        {"b's daemon answers garbage: c's open connection goes too",
         ScriptedDaemon::answers("HTTP/1.1 400 Bad Request\r\n\r\n"), false, "Error reading SpamAssassin status line",
         "b"},
        {"b's daemon closes before its result line", ScriptedDaemon::answers("SPAMD/1.1 0 EX_OK\r\n"), false,
         "Error reading SpamAssassin result line", "b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A pool of two: a's and c's requests go to the first daemon, b's
        // to the second.
        ScriptedDaemon first(ScriptedDaemon::answers(kHam), {.connections = 2, .lifetime = 10s});
        ScriptedDaemon second(c.second, {.connections = 1, .lifetime = 10s});
        const testing_support::RefusingPort refusing;
        // For an empty script the pool is the refusing port alone, so the first group's connect
        // fails and there is no other daemon to turn to.
        const std::string host = c.second.empty() ? "HOST=127.0.0.1:" + std::to_string(refusing.port())
                                                  : "HOST=127.0.0.1:" + std::to_string(first.port()) +
                                                        ",127.0.0.1:" + std::to_string(second.port());
        SystemHandle system = make_system({host, "USER_BY_RECIPIENT=local_part", "DEBUG=1", "TIMEOUT=5"});
        ASSERT_TRUE(system);
        MessageHandle message = message_to(system.get(), {"a@1", "b@1", "c@1"});
        const int before = open_descriptor_count();
        LogCapture log;
        BmiError got = bmiEndBody(message.get());
        std::vector<testing_support::DescriptorIdentity> connections;
        if (!c.fails_end_body) {
            ASSERT_EQ(got, 0u) << error_text(message.get());
            connections = connections_of(message.get());
            got = bmiEndMessage(message.get());
        }
        EXPECT_EQ(got, BMI_E_EXCHANGE);
        // The text is read from the message itself even where the second verdict failed, so a host
        // need not walk the verdicts to find it.
        EXPECT_EQ(error_text(message.get()), c.want_text);
        EXPECT_TRUE(log.has(std::string("SpamAssassin request for user ") + c.want_user + " failed"));
        int named = 0;
        for (const char *user : {"a", "b", "c"})
            named += log.has(std::string("SpamAssassin request for user ") + user + " failed") ? 1 : 0;
        EXPECT_EQ(named, 1) << "only the first failure is named";
        // At most, not equal: a daemon may close its listener in the meantime, which lowers the
        // count.
        EXPECT_LE(open_descriptor_count(), before);
        EXPECT_TRUE(all_closed(connections)) << "every connection must be closed";
        // -1 marks a verdict without a connection. A stale number left here could be closed a
        // second time, when it may already belong to another file.
        for (const BmiMessage *v = message.get(); v != nullptr; v = v->next_verdict)
            EXPECT_EQ(v->tcp_sd, -1);
        EXPECT_EQ(bmiEndMessage(message.get()), BMI_E_BAD_ARGUMENT) << "no connection is left to read";
    }
}

TEST(UserRequests, OneStalledDaemonAmongSeveralCostsTheMessageOneTimeoutNotOneEach)
{
    // a answers late, b never: both are waited for by the one deadline,
    // TIMEOUT after the connects, so the message ends at about TIMEOUT and
    // not at a's pause plus a TIMEOUT of its own for b.
    ScriptedDaemon a({ScriptedDaemon::read_request(), ScriptedDaemon::pause(2500ms), ScriptedDaemon::send(kHam)},
                     {.connections = 1, .lifetime = 15s});
    ScriptedDaemon b({ScriptedDaemon::read_request(), ScriptedDaemon::stall()}, {.connections = 1, .lifetime = 15s});
    ScriptedDaemon c(ScriptedDaemon::answers(kHam), {.connections = 1, .lifetime = 15s});
    SystemHandle system =
        make_system({"HOST=127.0.0.1:" + std::to_string(a.port()) + ",127.0.0.1:" + std::to_string(b.port()) +
                         ",127.0.0.1:" + std::to_string(c.port()),
                     "USER_BY_RECIPIENT=local_part", "TIMEOUT=3"});
    ASSERT_TRUE(system);
    MessageHandle message = message_to(system.get(), {"a@1", "b@1", "c@1"});
    // From before the connects, where the one deadline is counted from
    // their end: a pause of this thread cannot make the wait look short.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(bmiEndBody(message.get()), 0u) << error_text(message.get());
    const auto connections = connections_of(message.get());
    // a's answer comes after about 2.5 s and is accepted, which leaves b about 0.5 s of the 3. The
    // message then fails at about 3 s; a fresh TIMEOUT for b would take it to 5.5 s.
    EXPECT_EQ(bmiEndMessage(message.get()), BMI_E_EXCHANGE);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(error_text(message.get()), "Error reading SpamAssassin status line");
    // The bounds stand on both sides of 3 s: 2.9 leaves a little room at the deadline, and 4.5
    // allows for a slow machine while staying clear of 5.5.
    EXPECT_GE(seconds, 2.9) << "the stalled daemon is given the whole TIMEOUT";
    EXPECT_LT(seconds, 4.5) << "the deadline is one for all the answers (one each would be 5.5 s)";
    EXPECT_TRUE(all_closed(connections));
    // c stands after the stalled b in the chain, so its having been served shows that its request
    // did not wait for b's answer.
    EXPECT_TRUE(a.wait_until_served() && c.wait_until_served()) << "every request was sent before any answer";
}

} // namespace
