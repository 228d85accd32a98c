// milter_callbacks.cpp - the milter protocol's steps as plug-in calls.
#include "milter_callbacks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <optional>

#include "arrival_notes.h"
#include "header_text.h"
#include "message_decision.h"
#include "milter_log.h"
#include "quiet_steps.h"
#include "smtp_message_check.h"
#include "spam_headers.h"
#include "transaction_user.h"

namespace bmimilter {
namespace {

MilterSetup *setup_ = nullptr;

// What the milter may do to a message, as it registers and as it asks each
// connection for: add, change and remove header fields, quarantine, and
// name the macros it wants (the trace lines' macros, asked for at the
// negotiation).
constexpr unsigned long kMilterActions = SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_QUARANTINE | SMFIF_SETSYMLIST;

// One message of a connection, from its envelope sender to its end, on
// the system that was current at its envelope sender.  A message that is
// skipped has no plug-in message: the plug-in never sees it, so spamd gets
// no request for it.
struct Message {
    Message(std::shared_ptr<const ServedSystem> started_on, const std::string &client_ip, const std::string &from,
            std::string skip)
        : served(std::move(started_on))
    {
        notes.sender = from;
        notes.skip_reason = std::move(skip);
        if (notes.skip_reason.empty())
            check.emplace(served->calls(), served->system(), client_ip, from);
    }

    // Counts the bytes handed over; past --skip-larger-than the message is
    // skipped and the plug-in's message freed, before it has sent anything.
    void count(std::size_t more)
    {
        bytes += more;
        if (!notes.skip_reason.empty())
            return;
        notes.skip_reason = size_skip_reason(setup_->skip, bytes);
        if (!notes.skip_reason.empty())
            check.reset();
    }

    std::optional<GateTicket> ticket; // from the content's start; left last, after the system is let go
    std::shared_ptr<const ServedSystem> served;
    std::optional<MessageCheck> check;
    MessageNotes notes;
    std::uint64_t bytes = 0;  // header fields in their wire form, the blank line, the body
    bool trace_given = false; // the Return-Path and Received lines went first
    MessageCounted counted{setup_->figures};
};

struct Connection {
    std::string client_ip = "unknown";
    bool leading_space = false;    // header values keep the blank after the colon
    unsigned long quiet_steps = 0; // the SMFIP_NR_* steps the MTA does not wait for
    // CONNECT or HELO failed (no memory) where the MTA may have waited for
    // no answer: the trace lines would be wrong, so every MAIL is refused
    // for now.  A later HELO that succeeds mends its own part only.
    bool connect_lost = false;
    bool helo_lost = false;
    ArrivalNotes arrival;
    std::unique_ptr<Message> message;
    SessionCounted session{setup_->figures};
};

Connection *connection_of(SMFICTX *context) { return static_cast<Connection *>(smfi_getpriv(context)); }

Connection *make_connection(SMFICTX *context)
{
    if (Connection *existing = connection_of(context))
        return existing;
    auto *made = new (std::nothrow) Connection;
    if (made != nullptr)
        smfi_setpriv(context, made);
    return made;
}

Message *message_of(SMFICTX *context)
{
    Connection *connection = connection_of(context);
    return connection != nullptr ? connection->message.get() : nullptr;
}

// The SMFIP_NR_* bit of a step that is always answered.
constexpr unsigned long kAnswered = 0;

// Whether the MTA was asked not to wait for the answer of `step`.
bool is_quiet(SMFICTX *context, unsigned long step)
{
    const Connection *connection = connection_of(context);
    return connection != nullptr && (connection->quiet_steps & step) != 0;
}

std::string client_address(const sockaddr *address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address == nullptr)
        return "unknown";
    if (address->sa_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text))
        return text;
    if (address->sa_family == AF_INET6 &&
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text))
        return text;
    return "unknown";
}

MacroLookup macros_of(SMFICTX *context)
{
    return [context](const char *name) { return smfi_getsymval(context, const_cast<char *>(name)); };
}

// The trace lines Postfix puts on the message go to the plug-in in front
// of its first header field.  They are not the message's own bytes, so
// --skip-larger-than does not count them.
void give_trace_lines(SMFICTX *context, Connection &connection, Message &message)
{
    if (message.trace_given || !message.check)
        return;
    message.trace_given = true;
    message.check->add_header(connection.arrival.trace_lines(macros_of(context)));
}

// The Message-ID as it goes into the report: without the blanks around
// it, and cut short, as it comes from outside.
constexpr std::size_t kLongestMessageId = 256;

std::string reported_message_id(std::string_view value)
{
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t first = value.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return "";
    value = value.substr(first, value.find_last_not_of(kBlanks) + 1 - first);
    return std::string(value.substr(0, kLongestMessageId));
}

std::string queue_id(SMFICTX *context)
{
    const char *id = smfi_getsymval(context, const_cast<char *>("i"));
    return id != nullptr && *id != '\0' ? id : "NOQUEUE";
}

// A callback's work; anything it throws (no memory) fails the message for
// now rather than the process: the MTA tries again later.  The work of a
// quiet step (quiet_steps.h) answers only "go on" or drops the message,
// and libmilter is then given no answer: the end of the message answers
// for a message that was dropped.
template <typename Work> sfsistat guarded(SMFICTX *context, unsigned long step, Work &&work)
{
    sfsistat answer = SMFIS_TEMPFAIL;
    try {
        answer = work();
    } catch (...) {
        if (Connection *connection = connection_of(context))
            connection->message.reset();
        log_line(LogLevel::error, "out of memory for a message; answered with a temporary failure");
    }
    return is_quiet(context, step) ? SMFIS_NOREPLY : answer;
}

sfsistat set_reply(SMFICTX *context, const char *code, const char *status, const char *text, sfsistat result)
{
    if (smfi_setreply(context, const_cast<char *>(code), const_cast<char *>(status), const_cast<char *>(text)) !=
        MI_SUCCESS)
        log_line(LogLevel::warning, std::string("the mail server did not take the reply ") + code);
    return result;
}

sfsistat refuse_while_stopping(SMFICTX *context)
{
    return set_reply(context, "451", "4.3.2", "Spam filter is stopping, try again later", SMFIS_TEMPFAIL);
}

// The connection's message once its content has begun (the first of DATA,
// a header field, the end of the header, a body piece, the end of the
// message), from when on it counts as in flight.  Null when there is no
// message, or when the gate, closed since the envelope, turns it away:
// the message is then dropped and `*answer` is the temporary failure,
// with the stop's reply unless `step` is quiet.
Message *admitted_message(SMFICTX *context, unsigned long step, sfsistat *answer)
{
    *answer = SMFIS_CONTINUE;
    Connection *connection = connection_of(context);
    Message *message = connection != nullptr ? connection->message.get() : nullptr;
    if (message == nullptr || message->ticket)
        return message;
    GateTicket ticket = setup_->gate.enter();
    if (ticket) {
        message->ticket.emplace(std::move(ticket));
        return message;
    }
    connection->message.reset();
    *answer = is_quiet(context, step) ? SMFIS_TEMPFAIL : refuse_while_stopping(context);
    return nullptr;
}

sfsistat on_negotiate(SMFICTX *context, unsigned long actions, unsigned long steps, unsigned long, unsigned long,
                      unsigned long *wanted_actions, unsigned long *wanted_steps, unsigned long *wanted_2,
                      unsigned long *wanted_3)
{
    // DATA is not skipped although nothing is done there (HELO gives the
    // trace lines the client's greeting, and is not skipped either): a step
    // the MTA skips still sends its macros, which get no reply, so over TCP
    // the MTA's next write waits for the delayed ACK of that segment (about
    // 40 ms a message on Linux) under Nagle's rule.  Answering the step
    // acknowledges the data at once.  On a local socket, which has no
    // Nagle, the steps that only go on are not answered at all instead.
    constexpr unsigned long kSteps = SMFIP_HDR_LEADSPC | SMFIP_NOUNKNOWN;
    if ((actions & (SMFIF_ADDHDRS | SMFIF_CHGHDRS)) != (SMFIF_ADDHDRS | SMFIF_CHGHDRS))
        log_line(LogLevel::warning, "the mail server does not let milters add and remove header fields");
    *wanted_actions = actions & kMilterActions;
    *wanted_steps = (steps & kSteps) | quiet_steps_to_ask(steps, setup_->local_socket, setup_->defer_other_users);
    *wanted_2 = 0;
    *wanted_3 = 0;
    Connection *connection = make_connection(context);
    if (connection == nullptr)
        return SMFIS_TEMPFAIL;
    connection->leading_space = (*wanted_steps & SMFIP_HDR_LEADSPC) != 0;
    connection->quiet_steps = *wanted_steps & kQuietSteps;
    // An MTA that does not take the request sends the macros it is set to.
    if ((*wanted_actions & SMFIF_SETSYMLIST) != 0)
        for (const MacroRequest &request : arrival_macros())
            if (smfi_setsymlist(context, request.stage, const_cast<char *>(request.macros)) != MI_SUCCESS)
                log_line(LogLevel::warning,
                         std::string("could not ask the mail server for the macros ") + request.macros);
    return SMFIS_CONTINUE;
}

sfsistat on_connect(SMFICTX *context, char *, _SOCK_ADDR *address)
{
    return guarded(context, SMFIP_NR_CONN, [&] {
        Connection *connection = make_connection(context);
        if (connection == nullptr)
            return SMFIS_TEMPFAIL;
        connection->connect_lost = true; // until the notes are whole
        connection->client_ip = client_address(address);
        connection->arrival.connected(macros_of(context), connection->client_ip);
        connection->connect_lost = false;
        return SMFIS_CONTINUE;
    });
}

sfsistat on_helo(SMFICTX *context, char *helo)
{
    return guarded(context, SMFIP_NR_HELO, [&] {
        if (Connection *connection = connection_of(context)) {
            connection->helo_lost = true; // until the notes are whole
            connection->arrival.greeted(helo != nullptr ? helo : "", macros_of(context));
            connection->helo_lost = false;
        }
        return SMFIS_CONTINUE;
    });
}

sfsistat on_envfrom(SMFICTX *context, char **arguments)
{
    return guarded(context, kAnswered, [&] {
        Connection *connection = make_connection(context);
        if (connection == nullptr || connection->connect_lost || connection->helo_lost)
            return SMFIS_TEMPFAIL;
        connection->message.reset();
        std::shared_ptr<const ServedSystem> served = setup_->systems.current();
        if (setup_->gate.closed() || !served)
            return refuse_while_stopping(context);
        const std::string from(without_angle_brackets(arguments != nullptr && arguments[0] ? arguments[0] : ""));
        connection->arrival.mail_from(from, macros_of(context), std::time(nullptr));
        const char *authenticated_as = smfi_getsymval(context, const_cast<char *>("{auth_authen}"));
        std::string skip = client_skip_reason(setup_->skip, authenticated_as, connection->client_ip);
        connection->message =
            std::make_unique<Message>(std::move(served), connection->client_ip, from, std::move(skip));
        return SMFIS_CONTINUE;
    });
}

// Whether the MTA shows a recipient it refused itself (to a milter that
// asked for SMFIP_RCPT_REJ, which this one does not).
bool refused_by_mta(SMFICTX *context)
{
    const char *mailer = smfi_getsymval(context, const_cast<char *>("{rcpt_mailer}"));
    return mailer != nullptr && std::string_view(mailer) == "error";
}

sfsistat on_envrcpt(SMFICTX *context, char **arguments)
{
    return guarded(context, SMFIP_NR_RCPT, [&] {
        Message *message = message_of(context);
        if (message == nullptr || arguments == nullptr || arguments[0] == nullptr)
            return SMFIS_CONTINUE;
        // A message that is skipped is judged for no user, so none of its
        // recipients is deferred.
        if (message->check) {
            const RecipientRules rules{setup_->defer_other_users, refused_by_mta(context)};
            if (message->check->add_recipient(std::string(without_angle_brackets(arguments[0])), rules) ==
                RecipientAnswer::defer)
                return set_reply(context, kDeferredCode, kDeferredStatus, kDeferredText, SMFIS_TEMPFAIL);
        }
        message->notes.recipients++;
        connection_of(context)->arrival.recipient(arguments[0]);
        return SMFIS_CONTINUE;
    });
}

sfsistat on_data(SMFICTX *context)
{
    return guarded(context, kAnswered, [&] {
        sfsistat answer = SMFIS_CONTINUE;
        admitted_message(context, kAnswered, &answer);
        return answer;
    });
}

sfsistat on_header(SMFICTX *context, char *name, char *value)
{
    return guarded(context, SMFIP_NR_HDR, [&] {
        sfsistat answer = SMFIS_CONTINUE;
        Message *message = admitted_message(context, SMFIP_NR_HDR, &answer);
        if (message == nullptr || name == nullptr)
            return answer;
        const char *text = value != nullptr ? value : "";
        MessageNotes &notes = message->notes;
        if (same_header_name(name, message->served->header_name))
            notes.incoming_verdicts++;
        if (const std::optional<std::size_t> known = spam_header_index(name))
            notes.incoming_spam_headers[*known]++;
        if (!notes.subject && same_header_name(name, "Subject"))
            notes.subject = text;
        if (notes.message_id.empty() && same_header_name(name, "Message-ID"))
            notes.message_id = reported_message_id(text);
        const std::string field = header_wire_form(name, text, connection_of(context)->leading_space);
        message->count(field.size());
        give_trace_lines(context, *connection_of(context), *message);
        if (message->check)
            message->check->add_header(field);
        return SMFIS_CONTINUE;
    });
}

sfsistat on_eoh(SMFICTX *context)
{
    return guarded(context, SMFIP_NR_EOH, [&] {
        sfsistat answer = SMFIS_CONTINUE;
        if (Message *message = admitted_message(context, SMFIP_NR_EOH, &answer)) {
            message->count(2); // the blank line that ends the header
            give_trace_lines(context, *connection_of(context), *message);
            if (message->check)
                message->check->end_headers();
        }
        return answer;
    });
}

sfsistat on_body(SMFICTX *context, unsigned char *piece, size_t length)
{
    return guarded(context, SMFIP_NR_BODY, [&] {
        sfsistat answer = SMFIS_CONTINUE;
        Message *message = admitted_message(context, SMFIP_NR_BODY, &answer);
        if (message == nullptr || piece == nullptr)
            return answer;
        message->count(length);
        if (message->check)
            message->check->add_body(std::string_view(reinterpret_cast<const char *>(piece), length));
        return SMFIS_CONTINUE;
    });
}

// The policy of the command line, which the decision reads.
const MilterPolicy &policy() { return *setup_; }

// The edits in their order; a value goes with the blank after the colon
// when the MTA hands values over with it.
void make_edits(SMFICTX *context, const std::vector<HeaderEdit> &edits, const std::string &id)
{
    const bool leading_space = connection_of(context)->leading_space;
    for (const HeaderEdit &edit : edits) {
        char *name = const_cast<char *>(edit.name.c_str());
        std::string given = leading_space ? " " + edit.value : edit.value;
        switch (edit.kind) {
        case HeaderEdit::Kind::remove:
            if (smfi_chgheader(context, name, edit.index, nullptr) != MI_SUCCESS)
                log_line(LogLevel::warning, id + ": could not remove an incoming " + edit.name + " header");
            break;
        case HeaderEdit::Kind::add:
            if (smfi_addheader(context, name, given.data()) != MI_SUCCESS)
                log_line(LogLevel::warning, id + ": could not add the " + edit.name + " header");
            break;
        case HeaderEdit::Kind::tag_subject:
            if (smfi_chgheader(context, name, edit.index, given.data()) != MI_SUCCESS)
                log_line(LogLevel::warning, id + ": could not tag the Subject");
            break;
        }
    }
}

sfsistat answer(SMFICTX *context, MilterReply reply)
{
    switch (reply) {
    case MilterReply::reject:
        return set_reply(context, "550", "5.7.1", "Message rejected as spam", SMFIS_REJECT);
    case MilterReply::discard:
        return SMFIS_DISCARD;
    case MilterReply::tempfail:
        return set_reply(context, "451", "4.7.1", "Spam check unavailable, try again later", SMFIS_TEMPFAIL);
    case MilterReply::go_on:
        break;
    }
    return SMFIS_CONTINUE;
}

long long milliseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

sfsistat on_eom(SMFICTX *context)
{
    return guarded(context, kAnswered, [&] {
        Connection *connection = connection_of(context);
        sfsistat refused = SMFIS_CONTINUE;
        Message *message = admitted_message(context, kAnswered, &refused);
        // A message the gate turned away, or that ran out of memory, here
        // or at a quiet step that could not say so.
        if (message == nullptr)
            return refused == SMFIS_CONTINUE && setup_->gate.closed() ? refuse_while_stopping(context) : SMFIS_TEMPFAIL;
        MessageEnd end{queue_id(context), connection->client_ip, std::nullopt, 0};
        if (message->check) {
            message->notes.user = message->check->user();
            const auto started = std::chrono::steady_clock::now();
            end.check = message->check->finish();
            end.milliseconds = milliseconds_since(started);
        }
        const MessageDecision decision = decide_message(message->notes, *message->served, policy(), end);
        make_edits(context, decision.edits, end.queue_id);
        if (decision.quarantine && smfi_quarantine(context, const_cast<char *>("spam")) != MI_SUCCESS)
            log_line(LogLevel::warning, end.queue_id + ": could not quarantine the message");
        log_line(decision.level, decision.report_line);
        setup_->figures.message_ended(
            decision.outcome, end.check ? std::optional(std::chrono::milliseconds(end.milliseconds)) : std::nullopt);
        connection->message.reset();
        return answer(context, decision.reply);
    });
}

sfsistat on_abort(SMFICTX *context)
{
    if (Connection *connection = connection_of(context))
        connection->message.reset();
    return SMFIS_CONTINUE;
}

sfsistat on_close(SMFICTX *context)
{
    delete connection_of(context);
    smfi_setpriv(context, nullptr);
    return SMFIS_CONTINUE;
}

} // namespace

smfiDesc milter_description(MilterSetup *setup)
{
    setup_ = setup;
    smfiDesc description{};
    description.xxfi_name = const_cast<char *>("bmimilter");
    description.xxfi_version = SMFI_VERSION;
    description.xxfi_flags = kMilterActions;
    description.xxfi_connect = on_connect;
    description.xxfi_helo = on_helo;
    description.xxfi_envfrom = on_envfrom;
    description.xxfi_envrcpt = on_envrcpt;
    description.xxfi_data = on_data;
    description.xxfi_header = on_header;
    description.xxfi_eoh = on_eoh;
    description.xxfi_body = on_body;
    description.xxfi_eom = on_eom;
    description.xxfi_abort = on_abort;
    description.xxfi_close = on_close;
    description.xxfi_negotiate = on_negotiate;
    return description;
}

} // namespace bmimilter
