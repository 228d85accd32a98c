// calling_order.cpp - the calls from the connection to the answer.
#include "calling_order.h"

#include <algorithm>

namespace hostkit {
namespace {

using AccumulateCall = BmiError (*)(const char *, unsigned, BmiMessage *);

// One call per piece, at least one; false when told to stop.
bool hand_in_pieces(AccumulateCall call, HostCall name, std::string_view bytes, std::size_t piece, BmiMessage *message,
                    CallSteps &steps)
{
    if (piece == 0)
        piece = std::max<std::size_t>(bytes.size(), 1);
    std::size_t offset = 0;
    do {
        const std::size_t count = std::min(piece, bytes.size() - offset);
        steps.before(name);
        if (!steps.after(name, call(bytes.data() + offset, static_cast<unsigned>(count), message)))
            return false;
        offset += count;
    } while (offset < bytes.size());
    return true;
}

} // namespace

const char *call_name(HostCall call)
{
    switch (call) {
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
    }
    return "?";
}

bool hand_over(const PluginCalls &calls, BmiMessage *m, const Envelope &envelope, const MessageParts &parts,
               CallSteps &steps)
{
    auto step = [&](HostCall call, auto &&make_call) {
        steps.before(call);
        return steps.after(call, make_call());
    };
    if (!step(HostCall::process_connection,
              [&] { return calls.bmiProcessConnection(envelope.client_ip.c_str(), m); }) ||
        !step(HostCall::process_from, [&] { return calls.bmiProcessFROM(envelope.from.c_str(), m); }))
        return false;
    for (const std::string &recipient : envelope.recipients)
        if (!step(HostCall::accumulate_to, [&] { return calls.bmiAccumulateTO(recipient.c_str(), nullptr, m); }))
            return false;
    return step(HostCall::end_to, [&] { return calls.bmiEndTO(m); }) &&
           hand_in_pieces(calls.bmiAccumulateHeaders, HostCall::accumulate_headers, parts.header, parts.header_piece, m,
                          steps) &&
           step(HostCall::end_headers, [&] { return calls.bmiEndHeaders(m); }) &&
           hand_in_pieces(calls.bmiAccumulateBody, HostCall::accumulate_body, parts.body, parts.body_piece, m, steps) &&
           step(HostCall::end_body, [&] { return calls.bmiEndBody(m); }) &&
           step(HostCall::end_message, [&] { return calls.bmiEndMessage(m); });
}

} // namespace hostkit
