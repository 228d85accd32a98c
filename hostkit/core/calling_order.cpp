// calling_order.cpp - the calls of one message, as its steps come.
#include "calling_order.h"

#include <algorithm>

namespace hostkit {

// Gives string literals, so the pointer a CallFailure stores stays valid for the whole run, and it
// is never null, which failed() relies on to tell that a failure was recorded.
const char *call_name(HostCall call)
{
    switch (call) {
    case HostCall::init_message:
        return "bmiInitMessage";
    case HostCall::process_connection:
        return "bmiProcessConnection";
    case HostCall::process_from:
        return "bmiProcessFROM";
    case HostCall::accumulate_to:
        return "bmiAccumulateTO";
    case HostCall::end_to:
        return "bmiEndTO";
    case HostCall::accumulate_headers:
        return "bmiAccumulateHeaders";
    case HostCall::end_headers:
        return "bmiEndHeaders";
    case HostCall::accumulate_body:
        return "bmiAccumulateBody";
    case HostCall::end_body:
        return "bmiEndBody";
    case HostCall::end_message:
        return "bmiEndMessage";
    case HostCall::tell_message:
        return "bmiTellMessage";
    case HostCall::free_message:
        return "bmiFreeMessage";
    }
    // Reached only by a value that is no enumerator, since each HostCall has its own case above.
    return "?";
}

// Makes bmiInitMessage at once. A failure is not thrown: it lands in failure_, and going() then
// keeps every later step from calling the plug-in, even under AfterFailure::go_on.
MessageCalls::MessageCalls(const PluginCalls &calls, BmiSystem *system, AfterFailure after_failure,
                           CallWatcher *watcher)
    : calls_(calls), watcher_(watcher), after_failure_(after_failure)
{
    if (watcher_ != nullptr)
        watcher_->before(HostCall::init_message);
    const BmiError code = calls_.bmiInitMessage(system, &message_);
    if (watcher_ != nullptr)
        watcher_->after(HostCall::init_message, code);
    // Both halves count: code 0 with a null message is recorded as a failure too, with code 0, and
    // failed() still sees it because it tests the call's name and not the code.
    made_ = code == 0 && message_ != nullptr;
    // A context handed out with a failure is freed all the same, but never
    // asked for a text: it holds none of this message.
    if (!made_)
        failure_ = {call_name(HostCall::init_message), code, {}};
}

// Tests message_ and not made_, so a context handed out by a failed bmiInitMessage is released as
// well. The code of bmiFreeMessage reaches only the watcher.
MessageCalls::~MessageCalls()
{
    if (message_ == nullptr)
        return;
    if (watcher_ != nullptr)
        watcher_->before(HostCall::free_message);
    const BmiError code = calls_.bmiFreeMessage(message_);
    if (watcher_ != nullptr)
        watcher_->after(HostCall::free_message, code);
}

bool MessageCalls::note(const char *call, BmiError code)
{
    if (code == 0)
        return true;
    if (failed())
        return false;
    // Name and code are recorded before the text is asked for, so they stand even when
    // bmiCreateStrFromError fails and the text stays empty.
    failure_ = {call, code, {}};
    PluginString text = plugin_string(calls_);
    if (message_ != nullptr && calls_.bmiCreateStrFromError(message_, code, bmi::out(text)) == 0)
        failure_.text = text_of(text);
    return false;
}

// The result says whether calls go on, not whether this one succeeded: under AfterFailure::go_on a
// failed call still gives true.
template <typename Call> bool MessageCalls::make(HostCall call, Call &&plugin_call)
{
    if (!going())
        return false;
    if (watcher_ != nullptr)
        watcher_->before(call);
    const BmiError code = plugin_call();
    if (watcher_ != nullptr)
        watcher_->after(call, code);
    note(call_name(call), code);
    return going();
}

// An equal stage passes, which lets one recipient follow another. The stage moves on even when the
// call after it is held back by a failure.
bool MessageCalls::enter(Stage stage)
{
    if (stage_ > stage)
        return false;
    stage_ = stage;
    return true;
}

// The three tests run in order and each moves one boundary, so one call can cross several. From
// Stage::sender to Stage::finished with nothing given: bmiEndTO, an empty bmiAccumulateHeaders,
// bmiEndHeaders, an empty bmiAccumulateBody. stage_ changes before the calls, so no boundary is
// crossed twice, even if they fail.
void MessageCalls::reach(Stage stage)
{
    if (stage_ < Stage::header && stage >= Stage::header) {
        stage_ = Stage::header;
        make(HostCall::end_to, [&] { return calls_.bmiEndTO(message_); });
    }
    if (stage_ == Stage::header && stage > Stage::header) {
        stage_ = Stage::body;
        if (!header_given_)
            make(HostCall::accumulate_headers, [&] { return calls_.bmiAccumulateHeaders("", 0, message_); });
        make(HostCall::end_headers, [&] { return calls_.bmiEndHeaders(message_); });
    }
    // Only the body is completed here; the closing call is left to finish() or tell(), which end
    // the message differently.
    if (stage_ == Stage::body && stage > Stage::body) {
        stage_ = Stage::finished;
        if (!body_given_)
            make(HostCall::accumulate_body, [&] { return calls_.bmiAccumulateBody("", 0, message_); });
    }
}

void MessageCalls::connection(const std::string &client_ip)
{
    if (enter(Stage::connection))
        make(HostCall::process_connection, [&] { return calls_.bmiProcessConnection(client_ip.c_str(), message_); });
}

void MessageCalls::sender(const std::string &from)
{
    if (enter(Stage::sender))
        make(HostCall::process_from, [&] { return calls_.bmiProcessFROM(from.c_str(), message_); });
}

void MessageCalls::recipient(const std::string &address)
{
    if (enter(Stage::recipients))
        make(HostCall::accumulate_to, [&] { return calls_.bmiAccumulateTO(address.c_str(), nullptr, message_); });
}

void MessageCalls::piece(Stage stage, bool &given, HostCall call, AccumulateCall accumulate, std::string_view bytes)
{
    reach(stage);
    // reach() never moves backwards, so a difference here means that the message is already past
    // this stage and the piece is dropped.
    if (stage_ != stage)
        return;
    given = true;
    make(call, [&] { return accumulate(bytes.data(), static_cast<unsigned>(bytes.size()), message_); });
}

void MessageCalls::header(std::string_view piece_bytes)
{
    piece(Stage::header, header_given_, HostCall::accumulate_headers, calls_.bmiAccumulateHeaders, piece_bytes);
}

void MessageCalls::end_header() { reach(Stage::body); }

void MessageCalls::body(std::string_view piece_bytes)
{
    piece(Stage::body, body_given_, HostCall::accumulate_body, calls_.bmiAccumulateBody, piece_bytes);
}

void MessageCalls::finish()
{
    // Needed because reach() does nothing at the last stage, while the calls below would be made a
    // second time.
    if (stage_ == Stage::finished)
        return;
    reach(Stage::finished);
    if (make(HostCall::end_body, [&] { return calls_.bmiEndBody(message_); }))
        make(HostCall::end_message, [&] { return calls_.bmiEndMessage(message_); });
}

void MessageCalls::tell(BmiTellClass what, const char *user, BmiBool *changed)
{
    if (stage_ == Stage::finished)
        return;
    reach(Stage::finished);
    // Checked after reach(), so a failure in the calls before it is the one kept. No call is made
    // here, so the watcher sees none and `*changed` stays untouched.
    if (calls_.bmiTellMessage == nullptr) {
        if (going())
            note(call_name(HostCall::tell_message), BMI_E_NOT_SUPPORTED);
        return;
    }
    make(HostCall::tell_message, [&] { return calls_.bmiTellMessage(message_, what, user, changed); });
}

namespace {

// `bytes` in pieces of `piece` bytes (0: all of it in one); none when empty.
template <typename Step> void in_pieces(std::string_view bytes, std::size_t piece, Step &&step)
{
    // A step of 0 would never advance the offset. With 150000 bytes and pieces of 65536, the
    // offsets are 0, 65536 and 131072, and substr cuts the last piece to 18928.
    if (piece == 0)
        piece = std::max<std::size_t>(bytes.size(), 1);
    for (std::size_t offset = 0; offset < bytes.size(); offset += piece)
        step(bytes.substr(offset, piece));
}

} // namespace

void hand_over(MessageCalls &message, const Envelope &envelope, const MessageParts &parts)
{
    hand_over_content(message, envelope, parts);
    message.finish();
}

// Gives no result: after a failure the remaining steps still run through `message`, which decides
// whether they become calls. With an empty body the stage stays at Stage::body, and the empty
// bmiAccumulateBody comes with the caller's finish() or tell().
void hand_over_content(MessageCalls &message, const Envelope &envelope, const MessageParts &parts)
{
    message.connection(envelope.client_ip);
    message.sender(envelope.from);
    for (const std::string &recipient : envelope.recipients)
        message.recipient(recipient);
    in_pieces(parts.header, parts.header_piece, [&](std::string_view piece) { message.header(piece); });
    message.end_header();
    in_pieces(parts.body, parts.body_piece, [&](std::string_view piece) { message.body(piece); });
}

} // namespace hostkit
