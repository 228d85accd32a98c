// smtp_message_check.h - one message of an SMTP session driven through the
// plug-in as it arrives, in the host's calling order.
//
// The milter protocol hands a message over step by step: the envelope
// sender, each recipient, each header field, the end of the header, body
// pieces, the end of the message.  Each step becomes the plug-in's call for
// it as it comes, so nothing is kept here but the plug-in's own buffer.  A
// step the MTA leaves out (no header field, no body) is made up for with
// the calls the plug-in expects before the next one: bmiEndTO before the
// first header field, one empty bmiAccumulateHeaders and bmiAccumulateBody
// where none came.
//
// The first call that fails ends the plug-in's work on the message: the
// later steps make no calls, and finish() reports the failure with the
// plug-in's own text for it.  The message context is freed with the
// MessageCheck, on every path (an aborted SMTP transaction included).
#pragma once

#include <string>
#include <string_view>

#include "calling_order.h"
#include "plugin_loader.h"

namespace bmimilter {

struct CheckResult {
    bool checked = false;     // false: `failure` says why not
    std::string verdict_line; // the plug-in's verdict, when checked
    bool destination_is_default = true;
    std::string failure; // "bmiEndBody failed with code -1: Error connecting ..."
};

class MessageCheck {
public:
    // bmiInitMessage, bmiProcessConnection and bmiProcessFROM.
    MessageCheck(const hostkit::PluginCalls &calls, BmiSystem *system, const std::string &client_ip,
                 const std::string &from);
    MessageCheck(const MessageCheck &) = delete;
    MessageCheck &operator=(const MessageCheck &) = delete;

    void add_recipient(const std::string &address);
    // One header field in its wire form, its CR LF included.
    void add_header(std::string_view field);
    void end_headers();
    void add_body(std::string_view piece);
    // bmiEndBody, bmiEndMessage and the verdict; call once.
    CheckResult finish();

    bool failed() const { return !failure_.empty(); }

private:
    enum class Stage { envelope, header, body, done };

    // Makes the calls that must come before a call of `stage`.
    void reach(Stage stage);
    // Records a failed call; true when the call succeeded.
    bool check(hostkit::HostCall call, BmiError code);

    const hostkit::PluginCalls &calls_;
    hostkit::PluginMessage message_;
    Stage stage_ = Stage::envelope;
    bool header_given_ = false;
    bool body_given_ = false;
    std::string failure_;
};

} // namespace bmimilter
