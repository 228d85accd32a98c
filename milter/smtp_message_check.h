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
// MessageCheck, on every path (an aborted SMTP transaction included).  The
// calling order and the first failure are the host kit's (calling_order.h);
// this adds the verdict the milter hands back.
//
// judge_for_user() has the whole message judged for one spamd user
// (bmiSetMessageUser, made right before bmiEndBody); a plug-in without the
// call is not asked, and judges the message as it would anyway.  Its
// failure is the message's, as any call's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "calling_order.h"
#include "daemon_notes.h"

namespace bmimilter {

// How far the plug-in got towards a daemon.
enum class DaemonReach {
    none,           // it failed before it tried (a full buffer, no socket)
    connect_failed, // no daemon it tried answered the connect
    connected,      // a daemon took the connect (the check may still have failed later)
};

struct CheckResult {
    bool checked = false;     // false: `failure` says why not
    std::string verdict_line; // the plug-in's verdict, when checked
    bool destination_is_default = true;
    std::string failure; // "bmiEndBody failed with code -1: Error connecting ..."
    DaemonReach reach = DaemonReach::none;
    DaemonNotes daemons; // what the plug-in's debug lines said of its connects
};

class MessageCheck {
public:
    // bmiInitMessage, bmiProcessConnection and bmiProcessFROM.
    MessageCheck(const hostkit::PluginCalls &calls, BmiSystem *system, const std::string &client_ip,
                 const std::string &from);

    void add_recipient(const std::string &address) { message_.recipient(address); }
    // One header field in its wire form, its CR LF included.
    void add_header(std::string_view field) { message_.header(field); }
    void end_headers() { message_.end_header(); }
    void add_body(std::string_view piece) { message_.body(piece); }
    // The user the plug-in judges the whole message for, once finish() comes.
    void judge_for_user(std::string user) { user_ = std::move(user); }
    // bmiEndBody, bmiEndMessage and the verdict, with the plug-in's debug
    // lines about its connects read on the way (daemon_notes.h); call once.
    CheckResult finish();

private:
    // bmiSetMessageUser, when a user was given and the message still goes on.
    void set_user();

    const hostkit::PluginCalls &calls_;
    hostkit::MessageCalls message_;
    std::optional<std::string> user_;
};

} // namespace bmimilter
