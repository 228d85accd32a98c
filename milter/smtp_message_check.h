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
// Under the plug-in's mapping of recipients to spamd users the first
// recipient let through names the user the whole message is judged for
// (transaction_user.h): bmiSetMessageUser, made right before bmiEndBody.
// Without the mapping, or with a plug-in older than the call, the
// plug-in is told nothing.  A failure of that call is the message's, as
// any call's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "calling_order.h"
#include "daemon_notes.h"
#include "transaction_user.h"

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

    // bmiAccumulateTO for `address` (without angle brackets), unless
    // `rules` defer it: then the plug-in never sees it.
    RecipientAnswer add_recipient(const std::string &address, const RecipientRules &rules = {});
    // One header field in its wire form, its CR LF included.
    void add_header(std::string_view field) { message_.header(field); }
    void end_headers() { message_.end_header(); }
    void add_body(std::string_view piece) { message_.body(piece); }
    // The user the message is judged for; none without the mapping.
    const std::optional<std::string> &user() const { return users_.user(); }
    // bmiEndBody, bmiEndMessage and the verdict, with the plug-in's debug
    // lines about its connects read on the way (daemon_notes.h); call once.
    CheckResult finish();

private:
    // bmiSetMessageUser, when the message has a user and still goes on.
    void set_user();

    const hostkit::PluginCalls &calls_;
    const BmiSystem *system_;
    hostkit::MessageCalls message_;
    TransactionUser users_;
};

} // namespace bmimilter
