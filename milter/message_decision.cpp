// message_decision.cpp - the end of a message as a value.
#include "message_decision.h"

#include "header_text.h"
#include "message_report.h"
#include "settings.h"
#include "subject_tag.h"

namespace bmimilter {
namespace {

// The incoming fields called `name`, `count` of them, go last first, so
// that each index still names the field it named when counted.
void remove_incoming(std::vector<HeaderEdit> &edits, std::string_view name, int count)
{
    // With a count of 3 the edits come out for index 3, 2 and 1; a count of 0 adds none.
    for (int index = count; index >= 1; index--)
        edits.push_back({HeaderEdit::Kind::remove, std::string(name), index, {}});
}

// Both ways through decide_message come here, for a skipped message and for a checked one. The
// edits only ask for removals, by the counts the notes hold, so a field that was not counted stays
// in the message.
void remove_incoming_verdicts(std::vector<HeaderEdit> &edits, const MessageNotes &notes, const ServedSystem &served,
                              const MilterPolicy &policy)
{
    remove_incoming(edits, served.header_name, notes.incoming_verdicts);
    // The counts stand in the order of kSpamHeaderNames, whose size also sizes their array, so one
    // index serves both.
    if (policy.spam_headers)
        for (std::size_t i = 0; i < std::size(kSpamHeaderNames); i++)
            remove_incoming(edits, kSpamHeaderNames[i], notes.incoming_spam_headers[i]);
}

// The Subject of spam with the tag in front, once; a message without a
// Subject gets one of the tag alone.
void tag_subject(std::vector<HeaderEdit> &edits, const MessageNotes &notes, std::string_view tag)
{
    // No Subject at all differs from an empty one: only the first gets a new field, while an empty
    // value still goes through tagged_subject.
    if (!notes.subject) {
        edits.push_back({HeaderEdit::Kind::add, "Subject", 0, std::string(tag)});
        return;
    }
    // An empty result means the Subject stays as it is, and no edit is made. Index 1 is right
    // because the notes keep the first Subject's value.
    if (std::optional<std::string> tagged = tagged_subject(*notes.subject, tag))
        edits.push_back({HeaderEdit::Kind::tag_subject, "Subject", 1, std::move(*tagged)});
}

// The verdict header, and what the policy options add for the verdict.
void add_verdict_headers(std::vector<HeaderEdit> &edits, const MessageNotes &notes, const ServedSystem &served,
                         const MilterPolicy &policy, const std::string &value, const std::optional<VerdictScore> &score,
                         bool spam)
{
    edits.push_back({HeaderEdit::Kind::add, served.header_name, 0, value});
    // A verdict whose score could not be read still gets the verdict header above, but none of
    // these fields.
    if (policy.spam_headers && score)
        for (HeaderField &field : spam_headers(*score, served.rules_asked))
            edits.push_back({HeaderEdit::Kind::add, std::move(field.name), 0, std::move(field.value)});
    // An empty tag in the policy turns tagging off.
    if (!policy.subject_tag.empty() && spam)
        tag_subject(edits, notes, policy.subject_tag);
}

// The action's words; a failed connect adds the daemons tried, from what
// the plug-in said of them.
std::string action_words(const MilterAction &action, const CheckResult &result, bool spam, const DaemonReport &daemons)
{
    // A message that is rejected or discarded although its check failed is named by that action,
    // and the failure's text is left out of the line.
    if (result.checked || action.reply == MilterReply::reject || action.reply == MilterReply::discard)
        return judged_action_word(action, spam);
    std::string words = "failed: " + result.failure;
    if (!daemons.tried.empty())
        words += "; tried " + daemons.tried;
    return words;
}

// A word that is not in the table counts as passed. A new word from judged_action_word therefore
// needs a row here, or the figures will count its messages as passed.
MessageAction action_of(std::string_view judged)
{
    constexpr std::pair<std::string_view, MessageAction> kActions[] = {{"rejected", MessageAction::rejected},
                                                                       {"discarded", MessageAction::discarded},
                                                                       {"quarantined", MessageAction::quarantined},
                                                                       {"tagged", MessageAction::tagged}};
    for (const auto &[word, action] : kActions)
        if (judged == word)
            return action;
    return MessageAction::passed;
}

// As action_words decides, in the fixed words of the figures.
MessageOutcome outcome_of(const MilterAction &action, const CheckResult &result, bool spam)
{
    // This condition must stay the same as the one in action_words, or the log line and the
    // figures would tell different stories of one message.
    if (result.checked || action.reply == MilterReply::reject || action.reply == MilterReply::discard)
        return {action_of(judged_action_word(action, spam)), OutcomeReason::none};
    // The reason follows how far the request got: a failed connect, a failure after the connect,
    // or, for any other value, the plug-in itself. A verdict line with the wrong prefix is a
    // failure too, and counts as exchange when the daemon was connected.
    switch (result.reach) {
    case DaemonReach::connect_failed:
        return {MessageAction::failed, OutcomeReason::connect};
    case DaemonReach::connected:
        return {MessageAction::failed, OutcomeReason::exchange};
    default:
        return {MessageAction::failed, OutcomeReason::plugin};
    }
}

} // namespace

// The report is filled along the way and turned into its line last on both paths, since
// message_report_line reads the fields as they stand at that moment.
MessageDecision decide_message(const MessageNotes &notes, const ServedSystem &served, const MilterPolicy &policy,
                               const MessageEnd &end)
{
    MessageDecision decision;
    MessageReport report;
    report.queue_id = end.queue_id;
    report.client_address = end.client_address;
    report.sender = notes.sender;
    report.recipients = notes.recipients;
    report.rules_asked = served.rules_asked;
    report.message_id = notes.message_id;
    // A skipped message returns early and keeps the defaults of MessageDecision: no quarantine,
    // the reply go_on and level info. Its report has no user, time or daemon, so the line leaves
    // them out.
    if (!end.check) {
        remove_incoming_verdicts(decision.edits, notes, served, policy);
        report.action = "skipped: " + notes.skip_reason;
        decision.outcome = {MessageAction::skipped, skip_reason_of(notes.skip_reason)};
        decision.report_line = message_report_line(report);
        return decision;
    }

    // A copy, because a verdict line without the expected prefix turns a checked result into a
    // failed one below, and all later steps must see that change.
    CheckResult result = *end.check;
    report.user = notes.user;
    report.milliseconds = end.milliseconds;
    std::optional<std::string> value;
    if (result.checked) {
        // From here on, value is set exactly when result.checked is still true.
        value = verdict_header_value(result.verdict_line, served.field_prefix);
        if (!value) {
            result.checked = false;
            result.failure = "the verdict line does not start with the FIELD prefix \"" + served.field_prefix +
                             "\": " + result.verdict_line;
        }
    }
    if (value)
        report.verdict = read_verdict_score(*value);
    const bool spam = mtacli::verdict_is_spam(result.verdict_line, served.field_prefix);
    const SpamAction on_spam =
        spam_action_for(policy.on_spam, policy.action_score, result.destination_is_default, report.verdict);
    // This has to come after the prefix test: a verdict line that could not be read is then
    // handled by on_error like any other failed check.
    const MilterAction action = decide_action(result.checked, result.destination_is_default, on_spam, policy.on_error);
    // Removals go into the list ahead of the new header. Their indexes count only the fields that
    // came with the message, and the new field bears the same name.
    if (action.remove_incoming_verdicts)
        remove_incoming_verdicts(decision.edits, notes, served, policy);
    // Reading *value relies on decide_action asking for the header only when it was given a
    // checked result; value is empty otherwise.
    if (action.add_verdict_header)
        add_verdict_headers(decision.edits, notes, served, policy, *value, report.verdict, spam);
    decision.quarantine = action.quarantine;
    decision.reply = action.reply;

    // One report serves two ends: the daemon that answered goes into its own field, and those
    // tried go into the words of a failed action.
    const DaemonReport daemons =
        report_daemons(result.daemons, result.reach == DaemonReach::connected, served.single_daemon);
    report.daemon = daemons.answered;
    report.tempfailed = action.reply == MilterReply::tempfail;
    report.action = action_words(action, result, spam, daemons);
    decision.outcome = outcome_of(action, result, spam);
    // Any failed check is logged as a warning, whatever the reply to the MTA is.
    decision.level = result.checked ? LogLevel::info : LogLevel::warning;
    decision.report_line = message_report_line(report);
    return decision;
}

} // namespace bmimilter
