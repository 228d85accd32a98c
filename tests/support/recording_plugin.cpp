/*
 * Stands in for a loaded plug-in with tables of fake calls that log what a host does and answer as
 * the test has set. The table entries are lambdas without captures, so they find their state
 * through the file-wide pointer to the live RecordingPlugin. The tables build on one another: the
 * one with bmiTellMessage starts as a copy of the basic one, and the one with user mapping as a
 * copy of that. They are static and outlast any single RecordingPlugin, but their recording calls
 * need a live one.
 */
#include "recording_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testing_support {
namespace {

// Set by the constructor and cleared by the destructor, without any locking. A second instance
// would take over the calls of the first, and destroying either would leave the pointer null.
RecordingPlugin *active = nullptr;
// Only the address matters: it serves as the message handle, and nothing here reads it as a
// BmiMessage. The alignment keeps the cast pointer suitably aligned.
alignas(std::max_align_t) char fake_context[64];

} // namespace

std::string shown(std::string_view bytes)
{
    std::string text;
    for (char c : bytes)
        text += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    return text;
}

RecordingPlugin::RecordingPlugin() { active = this; }
RecordingPlugin::~RecordingPlugin() { active = nullptr; }

BmiMessage *RecordingPlugin::message() { return reinterpret_cast<BmiMessage *>(fake_context); }

BmiError RecordingPlugin::record(const std::string &call)
{
    calls.push_back(call);
    // The name is compared before any argument is added, so failing_calls holds entries like
    // "bmiEndBody". All failing calls share one failing_code: a second fail() with another code
    // changes the answer of the first as well.
    return std::find(failing_calls.begin(), failing_calls.end(), call) != failing_calls.end() ? failing_code : 0;
}

BmiError RecordingPlugin::record(const std::string &call, std::string_view given)
{
    const BmiError code = record(call);
    // 64 bytes are still shown in full, 65 become " <65 bytes>". The size is that of the original
    // bytes, before CR and LF are written out as two characters. Empty input leaves a blank after
    // the name.
    calls.back() += given.size() > kShownBytes ? " <" + std::to_string(given.size()) + " bytes>" : " " + shown(given);
    return code;
}

char *RecordingPlugin::copy(const std::string &text)
{
    strings_out++;
    // strdup allocates with malloc, which matches the std::free in bmiFreeStr.
    return strdup(text.c_str());
}

const hostkit::PluginCalls &RecordingPlugin::table()
{
    static const hostkit::PluginCalls calls = [] {
        hostkit::PluginCalls t;
        t.bmiInitMessage = [](BmiSystem *, BmiMessage **made) -> BmiError {
            // The code does not decide whether a context is handed out, so a test can have a
            // failing bmiInitMessage that still gives one. With hands_out_message false, *made is
            // left untouched.
            const BmiError code = active->record("bmiInitMessage");
            if (active->hands_out_message) {
                *made = message();
                active->messages_out++;
            }
            return code;
        };
        t.bmiFreeMessage = [](BmiMessage *freed) -> BmiError {
            EXPECT_EQ(freed, message());
            // Counted as freed even when the call is set to answer with a failure.
            active->messages_out--;
            return active->record("bmiFreeMessage");
        };
        t.bmiProcessConnection = [](const char *ip, BmiMessage *) {
            return active->record("bmiProcessConnection", ip);
        };
        t.bmiProcessFROM = [](const char *from, BmiMessage *) { return active->record("bmiProcessFROM", from); };
        t.bmiAccumulateTO = [](const char *to, const BmiOptin *optin, BmiMessage *) {
            EXPECT_EQ(optin, nullptr);
            return active->record("bmiAccumulateTO", to);
        };
        t.bmiEndTO = [](BmiMessage *) { return active->record("bmiEndTO"); };
        // Pieces are taken by pointer and length, so they need no terminating null and may contain
        // one.
        t.bmiAccumulateHeaders = [](const char *bytes, unsigned length, BmiMessage *) {
            return active->record("bmiAccumulateHeaders", std::string_view(bytes, length));
        };
        t.bmiEndHeaders = [](BmiMessage *) { return active->record("bmiEndHeaders"); };
        t.bmiAccumulateBody = [](const char *bytes, unsigned length, BmiMessage *) {
            return active->record("bmiAccumulateBody", std::string_view(bytes, length));
        };
        t.bmiEndBody = [](BmiMessage *) { return active->record("bmiEndBody"); };
        t.bmiEndMessage = [](BmiMessage *) { return active->record("bmiEndMessage"); };
        // Reading the outcome is not part of the message's calling order:
        // these answer without being written down.
        t.bmiCreateStrFromError = [](BmiMessage *asked, BmiError, char **text) -> BmiError {
            EXPECT_EQ(asked, message());
            // An empty error_text makes the call fail and leaves *text as the caller set it.
            if (active->error_text.empty())
                return BMI_E_BAD_ARGUMENT;
            *text = active->copy(active->error_text);
            return 0;
        };
        t.bmiFreeStr = [](char *text) -> BmiError {
            // Freeing null is allowed and leaves the count alone, so strings_out stays the number
            // of copies still held by the host.
            if (text != nullptr)
                active->strings_out--;
            std::free(text);
            return 0;
        };
        // The verdict is the message's own address, which lets bmiCreateStrFromVerdict check that
        // the host passes the same one back.
        t.bmiAccessFirstVerdict = [](const BmiMessage *of, const BmiVerdict **verdict) -> BmiError {
            *verdict = of;
            return 0;
        };
        t.bmiAccessNextVerdict = [](const BmiMessage *, const BmiVerdict *, const BmiVerdict **next) -> BmiError {
            *next = nullptr;
            return 0;
        };
        t.bmiCreateStrFromVerdict = [](const BmiVerdict *verdict, char **text) -> BmiError {
            EXPECT_EQ(verdict, message());
            *text = active->verdict_line ? active->copy(*active->verdict_line) : nullptr;
            return 0;
        };
        t.bmiVerdictAccessDestination = [](const BmiVerdict *) -> const char * { return nullptr; };
        t.bmiVerdictDestinationIsDefault = [](const BmiVerdict *) { return active->destination_is_default; };
        t.bmiVerdictAccessFirstRecipient = [](const BmiVerdict *) -> const BmiRecipient * { return nullptr; };
        return t;
    }();
    return calls;
}

const hostkit::PluginCalls &RecordingPlugin::table_with_tell()
{
    static const hostkit::PluginCalls calls = [] {
        hostkit::PluginCalls t = table();
        t.bmiTellMessage = [](BmiMessage *, BmiTellClass what, const char *user, BmiBool *changed) -> BmiError {
            // Any class other than spam and ham is written as "forget". The word is part of the
            // recorded name, so to make this call fail a test must give "bmiTellMessage spam", not
            // the bare name.
            const char *word = what == BMI_TELL_SPAM ? "spam" : what == BMI_TELL_HAM ? "ham" : "forget";
            const BmiError code = active->record(std::string("bmiTellMessage ") + word,
                                                 user != nullptr ? std::string_view(user) : std::string_view());
            // *changed is written only on success; after a failure the caller's value stands.
            if (code == 0)
                *changed = active->tell_changed;
            return code;
        };
        return t;
    }();
    return calls;
}

const hostkit::PluginCalls &RecordingPlugin::table_with_users()
{
    static const hostkit::PluginCalls calls = [] {
        hostkit::PluginCalls t = table_with_tell();
        t.bmiMapRecipientUser = [](const BmiSystem *, const char *recipient, char *user, unsigned size) -> BmiError {
            // Lookups go into mapped and not into calls, so they do not disturb a test's
            // comparison of the message's calling order.
            active->mapped.push_back(recipient);
            const auto found = active->user_of.find(recipient);
            const std::string name = found != active->user_of.end() ? found->second : "";
            EXPECT_GE(size, 258u);
            // The name is written whatever map_answer says, so a host that ignores a failure code
            // would still find a user here. snprintf cuts it to fit and always terminates it when
            // size is not 0.
            std::snprintf(user, size, "%s", name.c_str());
            return active->map_answer;
        };
        t.bmiSetMessageUser = [](BmiMessage *message, const char *user) -> BmiError {
            EXPECT_EQ(message, RecordingPlugin::message());
            // A null user is recorded as "(null)" and so differs from an empty one, unlike in
            // bmiTellMessage, where both leave nothing after the blank.
            return active->record("bmiSetMessageUser", user != nullptr ? std::string_view(user) : "(null)");
        };
        return t;
    }();
    return calls;
}

} // namespace testing_support
