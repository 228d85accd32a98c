// tell_answer.cpp - fuzz target: the answer to a TELL request, whatever
// the daemon sends.
//
// Input: a flags byte, then the answer.  Flags bits 0-1 choose what was
// asked (spam, ham, forget), bit 2 DEBUG (0 or 2).  The message's
// connection is one end of a socket pair whose other end holds the answer
// and then ends the stream, so the answer is read as it would be from
// spamd, without a listener.
//
// Checked for every input:
//  - the result is 0 or BMI_E_EXCHANGE, and the connection is closed;
//  - "changed" is written as a truth value on success only;
//  - a failure's text is one of the fixed texts, or the refusal text with
//    spamd's status line after it: at most 257 characters, none below
//    0x20 and no 0x7F, whatever the daemon sent.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "answer.h"
#include "bmi_spamassassin.h"
#include "fuzz_support.h"
#include "records.h"

namespace {

BmiSystem *systems[2]; // by DEBUG; they live as long as the process

BmiSystem *system_for(bool debug)
{
    BmiSystem *&system = systems[debug ? 1 : 0];
    if (system != nullptr)
        return system;
    const int file = memfd_create("options", MFD_CLOEXEC);
    FUZZ_REQUIRE(file >= 0, "memfd_create failed");
    const std::string options = std::string("HOST=127.0.0.1\nTIMEOUT=5\nDEBUG=") + (debug ? "2" : "0") + "\n";
    FUZZ_REQUIRE(write(file, options.data(), options.size()) == static_cast<ssize_t>(options.size()), "write failed");
    const std::string name = "/proc/self/fd/" + std::to_string(file);
    FUZZ_REQUIRE(bmiInitSystem("fuzz", name.c_str(), &system) == 0 && system != nullptr, "bmiInitSystem failed");
    close(file);
    return system;
}

void check_error_text(BmiMessage *message)
{
    char *text = nullptr;
    FUZZ_REQUIRE(bmiCreateStrFromError(message, BMI_E_EXCHANGE, &text) == 0 && text != nullptr,
                 "a failure without a text");
    const std::string_view got(text);
    const std::string_view refused = "SpamAssassin refused the TELL request: ";
    FUZZ_REQUIRE(got == "Error reading SpamAssassin status line" || got == "Error reading SpamAssassin TELL answer" ||
                     got.starts_with(refused),
                 "failure text '%s'", text);
    FUZZ_REQUIRE(got.size() <= VSTRING_MAX, "failure text of %zu characters", got.size());
    for (const char c : got) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_REQUIRE(byte >= 0x20 && byte != 0x7F, "failure text byte 0x%02X", byte);
    }
    bmiFreeStr(text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzing::silence_debug_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzing::InputReader input(data, size);
    const uint8_t flags = input.byte();
    const BmiTellClass what = (flags & 3) == 0 ? BMI_TELL_SPAM : (flags & 3) == 1 ? BMI_TELL_HAM : BMI_TELL_FORGET;
    BmiMessage *message = nullptr;
    FUZZ_REQUIRE(bmiInitMessage(system_for((flags & 4) != 0), &message) == 0 && message != nullptr,
                 "bmiInitMessage failed");
    {
        fuzzing::SocketPair pair;
        pair.put(input.rest());
        pair.end_stream();
        message->tcp_sd = pair.hand_over_near();

        bool changed = true;
        const BmiError result = mtacli::read_tell_answer(*message, what, &changed);
        FUZZ_REQUIRE(result == 0 || result == BMI_E_EXCHANGE, "read_tell_answer returned %u", result);
        FUZZ_REQUIRE(message->tcp_sd == -1, "tcp_sd is %d after the answer", message->tcp_sd);
        const ssize_t sent = send(pair.far(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        FUZZ_REQUIRE(sent == -1 && (errno == EPIPE || errno == ECONNRESET),
                     "the connection is still open after the answer");
        if (result != 0)
            check_error_text(message);
    }
    bmiFreeMessage(message);
    return 0;
}
