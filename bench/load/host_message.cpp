// host_message.cpp - the calling order, with each result checked.
#include "host_message.h"

#include "verdict_reading.h"

namespace load {
namespace {

// The outcome as a host reads it, every part of every verdict, kept
// nowhere: the allocations a message costs stay the plug-in's.
constexpr hostkit::VerdictWalk kHostRead{16, true, 16};

} // namespace

// With 1000 bytes, the header and empty line take 161, eleven lines of 73 make 964, and 36 'x'
// fill the rest. Below 161 the body stays empty.
HostMessage make_message(std::size_t bytes)
{
    HostMessage message;
    message.header = "From: load@example.invalid\r\n"
                     "To: recipient@example.invalid\r\n"
                     "Subject: sustained load\r\n"
                     "Message-ID: <load@example.invalid>\r\n"
                     "Date: Wed, 23 Dec 2026 12:00:00 +0000\r\n";
    const std::size_t used = message.header.size() + 2; // and the empty line
    const std::string line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
    while (used + message.body.size() + line.size() <= bytes)
        message.body += line;
    // The comparison comes first because the sizes are unsigned: a `bytes` below `used` would wrap
    // to a huge count.
    message.body.append(bytes > used + message.body.size() ? bytes - used - message.body.size() : 0, 'x');
    return message;
}

void hand_over(hostkit::MessageCalls &handed, const HostMessage &message)
{
    // Built once, on the first call, and only read afterwards, so the host threads can share it.
    static const hostkit::Envelope envelope{"127.0.0.1", "load@example.invalid", {"recipient@example.invalid"}};
    hostkit::hand_over(handed, envelope, {message.header, message.body, 0, kBodyPiece});
}

hostkit::CallFailure run_message(const hostkit::PluginCalls &calls, BmiSystem *system, const HostMessage &message)
{
    hostkit::MessageCalls handed(calls, system);
    hand_over(handed, message);
    hostkit::VerdictReader ignored;
    if (!handed.failed())
        hostkit::walk_verdicts(handed, calls, kHostRead, ignored);
    return handed.failure();
}

} // namespace load
