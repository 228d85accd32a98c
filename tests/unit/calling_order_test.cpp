// A host that calls in the wrong order, on a real system and a scripted
// daemon: every call gives a clear result, the verdict calls answer in any
// state, nothing crashes and no descriptor is left.  (bmiEndMessage before
// bmiEndBody, bmiEndBody twice and bmiEndMessage twice have their rows in
// answer_test.cpp and submit_test.cpp.)
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "bmi_spamassassin.h"
#include "loopback_socket.h"
#include "plugin_system.h"
#include "records.h"
#include "scripted_daemon.h"
#include "mtahost.hpp"
#include "test_support.h"

namespace {

using testing_support::error_text;
using testing_support::identify_descriptor;
using testing_support::make_message;
using testing_support::make_system;
using testing_support::MessageHandle;
using testing_support::ScriptedDaemon;
using testing_support::SystemHandle;

const std::string kSpamVerdict = "Spam-Test: True ; 7.5 / 5.0";
const std::string kHeader = "Subject: x\r\n";
const std::string kBody = "body\r\n";

// How far the host got in the right order before it went wrong.
enum class Stage {
    fresh,       // bmiInitMessage only
    sent,        // message collected and bmiEndBody done: the connection is open
    answered,    // bmiEndMessage done: the connection is closed
    send_failed, // bmiEndBody failed to connect: there never was a connection
};

struct Call {
    const char *name;
    std::function<BmiError(BmiMessage *)> call;
    BmiError want;
};

// Every call that collects part of a message, each of which must still be
// accepted, whatever the state of the connection.
std::vector<Call> accumulate_calls()
{
    return {
        {"bmiProcessConnection", [](BmiMessage *m) { return bmiProcessConnection("192.0.2.1", m); }, 0},
        {"bmiProcessFROM", [](BmiMessage *m) { return bmiProcessFROM("late@example.org", m); }, 0},
        {"bmiAccumulateTO", [](BmiMessage *m) { return bmiAccumulateTO("late@example.org", nullptr, m); }, 0},
        {"bmiEndTO", [](BmiMessage *m) { return bmiEndTO(m); }, 0},
        {"bmiAccumulateHeaders", [](BmiMessage *m) { return bmiAccumulateHeaders("X-Late: 1\r\n", 11, m); }, 0},
        {"bmiEndHeaders", [](BmiMessage *m) { return bmiEndHeaders(m); }, 0},
        {"bmiAccumulateBody", [](BmiMessage *m) { return bmiAccumulateBody("late\r\n", 6, m); }, 0},
    };
}

std::vector<Call> then(std::vector<Call> calls, Call last)
{
    calls.push_back(std::move(last));
    return calls;
}

const Call kEndMessage{"bmiEndMessage", [](BmiMessage *m) { return bmiEndMessage(m); }, 0};
const Call kEndMessageRefused{"bmiEndMessage", [](BmiMessage *m) { return bmiEndMessage(m); }, 22};

struct Case {
    const char *name;
    Stage stage;
    std::vector<Call> calls;
    // What the verdict calls hand out afterwards (MODE 0, VERDICT=junk).
    std::string want_verdict;
    const char *want_destination;
    bool want_default;
    std::string want_error; // the message's failure text
};

// The destination, copied: null stays distinguishable from empty.
std::string shown(const char *text) { return text != nullptr ? text : "<null>"; }

TEST(CallingOrder, EveryCallOutOfOrderGivesAClearResultAndLeavesNothingOpen)
{
    const Case cases[] = {
        {"accumulating after bmiEndBody is accepted and the answer still comes", Stage::sent,
         then(accumulate_calls(), kEndMessage), kSpamVerdict, "junk", false, ""},
        {"accumulating after bmiEndMessage is accepted and keeps the verdict", Stage::answered, accumulate_calls(),
         kSpamVerdict, "junk", false, ""},
        {"accumulating after a failed bmiEndBody is accepted and bmiEndMessage is refused", Stage::send_failed,
         then(accumulate_calls(), kEndMessageRefused), "", "Default", true, "Error connecting to SpamAssassin server"},
        {"the verdict calls before bmiEndBody see an empty verdict that is not spam",
         Stage::fresh,
         {},
         "",
         "Default",
         true,
         ""},
        {"the verdict calls before bmiEndMessage see an empty verdict that is not spam",
         Stage::sent,
         {},
         "",
         "Default",
         true,
         ""},
        {"freeing a message straight after bmiInitMessage is fine", Stage::fresh, {}, "", "Default", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int descriptors_before = testing_support::open_descriptor_count();
        {
            ScriptedDaemon daemon(
                {ScriptedDaemon::read_request(),
                 ScriptedDaemon::send("SPAMD/1.1 0 EX_OK\r\n" + std::string("Spam: True ; 7.5 / 5.0") + "\r\n\r\n")});
            // Bound but not listening: a connect to it is refused at once.
            mtahost::Descriptor refusing(socket(AF_INET, SOCK_STREAM, 0));
            const uint16_t refused_port = testing_support::bind_to_loopback(refusing.get());
            ASSERT_NE(refused_port, 0);
            const uint16_t port = c.stage == Stage::send_failed ? refused_port : daemon.port();
            std::vector<std::string> options = testing_support::loopback_daemon_options(port);
            options.push_back("VERDICT=junk");
            SystemHandle system = make_system(options);
            ASSERT_TRUE(system);
            MessageHandle message = make_message(system.get());
            ASSERT_TRUE(message);

            if (c.stage != Stage::fresh) {
                ASSERT_EQ(bmiAccumulateTO("rcpt@example.org", nullptr, message.get()), 0u);
                ASSERT_EQ(bmiAccumulateHeaders(kHeader.data(), static_cast<unsigned>(kHeader.size()), message.get()),
                          0u);
                ASSERT_EQ(bmiEndHeaders(message.get()), 0u);
                ASSERT_EQ(bmiAccumulateBody(kBody.data(), static_cast<unsigned>(kBody.size()), message.get()), 0u);
                ASSERT_EQ(bmiEndBody(message.get()), c.stage == Stage::send_failed ? BMI_E_EXCHANGE : 0u);
            }
            if (c.stage == Stage::answered) {
                ASSERT_EQ(bmiEndMessage(message.get()), 0u);
            }
            const auto connection = identify_descriptor(message->tcp_sd);

            for (const Call &call : c.calls) {
                SCOPED_TRACE(call.name);
                EXPECT_EQ(call.call(message.get()), call.want);
            }

            const BmiVerdict *verdict = nullptr;
            EXPECT_EQ(bmiAccessFirstVerdict(message.get(), &verdict), 0u);
            EXPECT_EQ(verdict, message.get());
            EXPECT_EQ(shown(bmiVerdictAccessDestination(verdict)), shown(c.want_destination));
            EXPECT_EQ(bmiVerdictDestinationIsDefault(verdict), c.want_default ? BMI_TRUE : BMI_FALSE);
            char *copy = nullptr;
            EXPECT_EQ(bmiCreateStrFromVerdict(verdict, &copy), 0u);
            EXPECT_EQ(shown(copy), c.want_verdict);
            bmiFreeStr(copy);
            for (const BmiRecipient *r = bmiVerdictAccessFirstRecipient(verdict); r != nullptr;
                 r = bmiVerdictAccessNextRecipient(verdict, r))
                EXPECT_NE(bmiRecipientAccessAddress(r), nullptr);
            EXPECT_EQ(error_text(message.get()), c.want_error);

            if (c.stage == Stage::sent || c.stage == Stage::answered) {
                // Only what was collected before bmiEndBody went to the daemon.
                ASSERT_TRUE(message->tcp_sd < 0 || bmiEndMessage(message.get()) == 0u);
                ASSERT_TRUE(daemon.wait_until_served());
                EXPECT_EQ(daemon.request().content, kHeader + "\r\n" + kBody);
            }
            EXPECT_EQ(bmiFreeMessage(message.release()), 0u);
            if (connection.fd >= 0) {
                EXPECT_TRUE(testing_support::descriptor_was_closed(connection));
            }
        }
        EXPECT_EQ(testing_support::open_descriptor_count(), descriptors_before) << "a descriptor was left open";
    }
}

} // namespace
