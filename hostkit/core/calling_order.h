// calling_order.h - one message through a loaded plug-in in the host's
// calling order, each call made as the data for it comes; said once for
// bmicheck, bmimilter, the benchmarks and the tests.
//
// A MessageCalls makes bmiInitMessage when it is made and bmiFreeMessage
// when it ends, on every path.  Between the two, each step a host hands
// over becomes the plug-in's call for it at once: the client's address
// (bmiProcessConnection), the envelope sender (bmiProcessFROM), each
// recipient (bmiAccumulateTO), each piece of the header
// (bmiAccumulateHeaders), the end of the header (bmiEndHeaders), each
// piece of the body (bmiAccumulateBody), and the finish (bmiEndBody, then
// bmiEndMessage; or bmiTellMessage for a message sent to be learnt).  Nothing is kept here but the plug-in's own buffer.
//
// A step left out is made up for with the calls the plug-in expects before
// the next one: bmiEndTO once the envelope is over, one empty
// bmiAccumulateHeaders where no header piece came, bmiEndHeaders before
// the body, one empty bmiAccumulateBody where no body piece came.  A piece
// of no bytes counts as given.  A step that comes after a later one (a
// recipient after the header, a header piece after the body began, a
// second finish) is not handed over.
//
// The first call that fails is recorded (call_failure.h).  Then the later
// steps make no call, unless the message was made with
// AfterFailure::go_on: it makes them all the same, as a host that checks
// nothing would, for tests that observe such a host.  A message that
// bmiInitMessage did not make (it failed, or handed out none) makes no
// call in either case.  A CallWatcher sees each call, bmiInitMessage and
// bmiFreeMessage included, right before and right after it is made.
//
// One MessageCalls is used by one thread at a time; many of them may share
// one system on many threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "call_failure.h"
#include "plugin_loader.h"

namespace hostkit {

enum class HostCall {
    init_message,
    process_connection,
    process_from,
    accumulate_to,
    end_to,
    accumulate_headers,
    end_headers,
    accumulate_body,
    end_body,
    end_message,
    tell_message,
    free_message,
};

// The interface's name of the call: "bmiAccumulateTO".
const char *call_name(HostCall call);

class CallWatcher {
public:
    virtual ~CallWatcher() = default;
    virtual void before(HostCall) {}
    virtual void after(HostCall, BmiError) {}
};

enum class AfterFailure { stop, go_on };

class MessageCalls {
public:
    // bmiInitMessage on `system`.  `calls` and `watcher` (none: null) must
    // outlive the message.
    MessageCalls(const PluginCalls &calls, BmiSystem *system, AfterFailure after_failure = AfterFailure::stop,
                 CallWatcher *watcher = nullptr);
    // bmiFreeMessage, for any context bmiInitMessage handed out.
    ~MessageCalls();
    MessageCalls(const MessageCalls &) = delete;
    MessageCalls &operator=(const MessageCalls &) = delete;

    void connection(const std::string &client_ip);
    void sender(const std::string &from);
    void recipient(const std::string &address);
    void header(std::string_view piece);
    void end_header();
    void body(std::string_view piece);
    // bmiEndBody and bmiEndMessage, after whatever must come before them.
    void finish();
    // bmiTellMessage in place of the finish, after whatever must come
    // before it; a plug-in without the call fails it with
    // BMI_E_NOT_SUPPORTED.  `*changed` is as the call leaves it.
    void tell(BmiTellClass what, const char *user, BmiBool *changed);

    // The message bmiInitMessage made, for the calls that read its
    // outcome; null when it made none.
    BmiMessage *message() const { return made_ ? message_ : nullptr; }
    bool failed() const { return failure_.call != nullptr; }
    const CallFailure &failure() const { return failure_; }
    // Takes the result of a call the host made on message() itself (the
    // verdict calls): true when it is 0; otherwise false, and recorded
    // when it is the message's first failure.
    bool note(const char *call, BmiError code);

private:
    enum class Stage { connection, sender, recipients, header, body, finished };

    // Whether calls are still made.
    bool going() const { return made_ && (!failed() || after_failure_ == AfterFailure::go_on); }
    // Makes the call, when calls are still made; then whether they still are.
    template <typename Call> bool make(HostCall call, Call &&plugin_call);
    // Makes the calls that must come before a step of `stage`.
    void reach(Stage stage);
    // Moves on to `stage` when the message is not past it yet; false when
    // the step comes too late.
    bool enter(Stage stage);
    using AccumulateCall = decltype(PluginCalls::bmiAccumulateHeaders);
    // A piece of the header or the body: the calls that must come before
    // its stage, then its own, unless the message is past that stage.
    void piece(Stage stage, bool &given, HostCall call, AccumulateCall accumulate, std::string_view bytes);

    const PluginCalls &calls_;
    CallWatcher *watcher_;
    AfterFailure after_failure_;
    BmiMessage *message_ = nullptr; // freed by the destructor
    bool made_ = false;
    Stage stage_ = Stage::connection;
    bool header_given_ = false;
    bool body_given_ = false;
    CallFailure failure_;
};

// What the host tells the plug-in about the SMTP session.
struct Envelope {
    std::string client_ip;
    std::string from;
    std::vector<std::string> recipients;
};

// Bytes per bmiAccumulateHeaders and bmiAccumulateBody call, unless the
// caller asks for other pieces.
inline constexpr std::size_t kChunkBytes = 64 * 1024;

// A message held whole: the header with the line end of its last line,
// without the empty line (bmiEndHeaders adds it), the body, and the size
// of the pieces each is handed over in (0: in one call).
struct MessageParts {
    std::string_view header;
    std::string_view body;
    std::size_t header_piece = kChunkBytes;
    std::size_t body_piece = kChunkBytes;
};

// Every step of a message held whole, from the connection to the finish.
// An empty header or body gets its one empty call as a step left out.
void hand_over(MessageCalls &message, const Envelope &envelope, const MessageParts &parts);
// The same up to the last piece of the body, for a finish of the caller's
// own (MessageCalls::tell).
void hand_over_content(MessageCalls &message, const Envelope &envelope, const MessageParts &parts);

} // namespace hostkit
