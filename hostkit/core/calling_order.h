// calling_order.h - a message handed to a plug-in in the host's
// calling order, said once for bmicheck, the tests and the benchmarks.
//
// hand_over() makes every call from bmiProcessConnection to bmiEndMessage
// on a message that bmiInitMessage made: the client's address, the
// envelope sender, each recipient, bmiEndTO, the header in pieces,
// bmiEndHeaders, the body in pieces, bmiEndBody and bmiEndMessage.  A
// header or body of no bytes still gets one accumulate call, as a host
// makes it.  Each result goes to the caller's CallSteps, which says whether
// the message goes on: bmicheck stops at the first failure; the tests go on,
// as a host that checks nothing would.  Making the message, reading the
// verdict and freeing the message are the caller's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_loader.h"

namespace hostkit {

// What the host tells the plug-in about the SMTP session.
struct Envelope {
    std::string client_ip;
    std::string from;
    std::vector<std::string> recipients;
};

// Bytes per bmiAccumulateHeaders and bmiAccumulateBody call, unless the
// caller asks for other pieces.
inline constexpr std::size_t kChunkBytes = 64 * 1024;

// The message as the host hands it over: the header with the line end of
// its last line, without the empty line (bmiEndHeaders adds it), the body,
// and the size of the pieces each is handed over in (0: in one call).
struct MessageParts {
    std::string_view header;
    std::string_view body;
    std::size_t header_piece = kChunkBytes;
    std::size_t body_piece = kChunkBytes;
};

enum class HostCall {
    process_connection,
    process_from,
    accumulate_to,
    end_to,
    accumulate_headers,
    end_headers,
    accumulate_body,
    end_body,
    end_message,
};

// The interface's name of the call: "bmiAccumulateTO".
const char *call_name(HostCall call);

class CallSteps {
public:
    virtual ~CallSteps() = default;
    // Right before each call.
    virtual void before(HostCall) {}
    // Each call's result, right after it; false stops the message there.
    virtual bool after(HostCall call, BmiError code) = 0;
};

// True when every call was made (none of them was told to stop).
bool hand_over(const PluginCalls &calls, BmiMessage *message, const Envelope &envelope, const MessageParts &parts,
               CallSteps &steps);

} // namespace hostkit
