// message_report.cpp - the per-message log line.
#include "message_report.h"

#include <cstdio>

namespace bmimilter {
namespace {

// Rounding can hide a narrow miss: a score of 4.96 against 5.0 prints as score=5.0 required=5.0. A
// number too long for the buffer is cut, not written past its end.
std::string one_decimal(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

std::string message_report_line(const MessageReport &report)
{
    std::string line = report.queue_id + ": client=" + report.client_address + " from=<" + report.sender +
                       "> rcpts=" + std::to_string(report.recipients);
    // A user that is set but empty prints as user="", so it can be told from a message without the
    // mapping, which prints no user.
    if (report.user)
        line += " user=" + (report.user->empty() ? std::string("\"\"") : *report.user);
    if (!report.message_id.empty())
        line += " message-id=" + report.message_id;
    if (report.verdict) {
        line += " score=" + one_decimal(report.verdict->score) + " required=" + one_decimal(report.verdict->required);
        if (report.verdict->rules_listed || report.rules_asked)
            line += " rules=" + std::to_string(report.verdict->rules.size());
    }
    // A check that took 0 ms still prints time=0ms, as only a missing value drops the field.
    if (report.milliseconds)
        line += " time=" + std::to_string(*report.milliseconds) + "ms";
    if (!report.daemon.empty())
        line += " daemon=" + report.daemon;
    if (report.tempfailed)
        line += " reply=451";
    line += " action=" + report.action;
    return line;
}

} // namespace bmimilter
