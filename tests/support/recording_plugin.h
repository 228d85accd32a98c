// recording_plugin.h - a plug-in of fake calls that writes down each call
// of a message, for tests of a host's calling order (the host kit's, and
// the programs' on it).
//
// One RecordingPlugin lives at a time; table() is the table of calls a
// host takes in place of a loaded plug-in's, and its calls reach the live
// RecordingPlugin.  Each call of the message's calling order, from
// bmiInitMessage to bmiFreeMessage, is written down in `calls` with what it
// was given ("bmiAccumulateTO <a@example.org>"; bytes shown with \r and
// \n, and pieces longer than kShownBytes by their size alone: "bmiAccumulateBody
// <65536 bytes>").  The calls that read the outcome answer without being
// written down: one verdict, the message itself, with no recipient.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calling_order.h"

namespace testing_support {

// Bytes as a readable text: CR and LF as \r and \n.
std::string shown(std::string_view bytes);

class RecordingPlugin {
public:
    static constexpr std::size_t kShownBytes = 64;

    std::vector<std::string> failing_calls; // these calls answer `failing_code`, every time
    BmiError failing_code = 0;
    bool hands_out_message = true;       // bmiInitMessage gives a context (even when it fails)
    std::string error_text = "it broke"; // bmiCreateStrFromError's text; empty: it hands out none
    std::optional<std::string> verdict_line = "Spam-Test: True ; 7.5 / 5.0"; // none: no copy
    BmiBool destination_is_default = BMI_FALSE;
    BmiBool tell_changed = BMI_TRUE; // what bmiTellMessage says of spamd's database
    // bmiMapRecipientUser: `map_answer` for every recipient, with its user
    // from `user_of` ("" for one not in it).
    BmiError map_answer = BMI_OK;
    std::map<std::string, std::string> user_of;

    std::vector<std::string> calls;  // the message's calls, with what they were given
    std::vector<std::string> mapped; // the recipients bmiMapRecipientUser was asked for
    int strings_out = 0;             // handed out and not yet freed
    int messages_out = 0;

    RecordingPlugin();
    ~RecordingPlugin();
    RecordingPlugin(const RecordingPlugin &) = delete;
    RecordingPlugin &operator=(const RecordingPlugin &) = delete;

    // Makes `call` answer `code`.
    void fail(const std::string &call, BmiError code)
    {
        failing_calls.push_back(call);
        failing_code = code;
    }

    // The calls of a plug-in older than bmiTellMessage.
    static const hostkit::PluginCalls &table();
    // The same with bmiTellMessage, written down as "bmiTellMessage spam
    // alice" (nothing after the blank for a NULL user).
    static const hostkit::PluginCalls &table_with_tell();
    // The same with the calls of preferences per recipient as well:
    // bmiMapRecipientUser (see `map_answer`), and bmiSetMessageUser
    // written down as "bmiSetMessageUser alice".
    static const hostkit::PluginCalls &table_with_users();
    // The context the fake's messages point at.
    static BmiMessage *message();

private:
    BmiError record(const std::string &call);
    BmiError record(const std::string &call, std::string_view given);
    char *copy(const std::string &text);
};

} // namespace testing_support
