// end_message.cpp - fuzz target: bmiEndMessage on any answer, then the
// calls a host makes on the verdict.
//
// Input: a flags byte, then the answer.  Flags bit 0 is USE_CHECK, bits
// 1-2 MODE, bit 3 DEBUG (0 or 2); with bit 4 the next line of the input is
// FIELD and with bit 5 the line after is VERDICT (bytes below 0x20 and 0x7F
// become '?': the option file is the administrator's, and the checks
// below are about what the daemon can do).  Systems without a FIELD or
// VERDICT of their own are made once per flag combination; the others for
// their one input.  Every system is started by bmiInitSystem from an
// options file (a memory file, named through /proc/self/fd).
//
// The message's connection is one end of a socket pair whose other end
// holds the answer and then ends the stream, so bmiEndMessage reads it as
// it would read spamd, without a listener.
//
// Checked for every input:
//  - the result is 0 or BMI_E_EXCHANGE, and on failure the text is one of the
//    failure texts and the verdict is still empty;
//  - the connection is closed: the far end of the pair sees its peer gone;
//  - the verdict is NUL-terminated at its length, at most 257 characters,
//    has no byte below 0x20 but TAB and no 0x7F, starts with the field
//    prefix on success, and bmiCreateStrFromVerdict hands out the same text;
//  - the destination and its default flag are what MODE makes of the
//    verdict (the table in doc/administration.md), with the shared spam rule.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bmi_spamassassin.h"
#include "fuzz_support.h"
#include "mtahost.h"
#include "records.h"
#include "settings.h"

namespace {

constexpr BmiError kFailed = BMI_E_EXCHANGE;
constexpr size_t kLongestOptionLine = 300;

int options_file = -1;
std::string options_file_name;

std::string printable(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return out;
}

BmiSystem *start_system(const std::string &options)
{
    FUZZ_REQUIRE(ftruncate(options_file, 0) == 0, "ftruncate failed");
    FUZZ_REQUIRE(pwrite(options_file, options.data(), options.size(), 0) == static_cast<ssize_t>(options.size()),
                 "pwrite failed");
    BmiSystem *system = nullptr;
    const BmiError code = bmiInitSystem("fuzz", options_file_name.c_str(), &system);
    FUZZ_REQUIRE(code == 0 && system != nullptr, "bmiInitSystem gave %u for:\n%s", code, options.c_str());
    return system;
}

std::string options_text(uint8_t flags, const std::string *field, const std::string *verdict)
{
    std::string text = "HOST=127.0.0.1\nPORT=783\nTIMEOUT=5\n";
    text += "USE_CHECK=" + std::to_string(flags & 1) + "\n";
    text += "MODE=" + std::to_string((flags >> 1) & 3) + "\n";
    text += "DEBUG=" + std::to_string((flags & 8) != 0 ? 2 : 0) + "\n";
    if (field != nullptr)
        text += "FIELD=" + *field + "\n";
    if (verdict != nullptr)
        text += "VERDICT=" + *verdict + "\n";
    return text;
}

// The systems without text options of their own, one per flag combination.
// They live as long as the process, in a plain array that exit does not
// tear down, so the leak check still finds them reachable.
BmiSystem *shared_systems[16];

BmiSystem *shared_system(uint8_t flags)
{
    const uint8_t key = flags & 0x0F;
    BmiSystem *&system = shared_systems[key];
    if (system == nullptr)
        system = start_system(options_text(key, nullptr, nullptr));
    return system;
}

std::string_view text_of(const vstring &text) { return {text.body, static_cast<size_t>(text.length)}; }

void check_verdict(const BmiMessage &message, BmiError result)
{
    const vstring &verdict = message.verdict;
    FUZZ_REQUIRE(verdict.length >= 0 && verdict.length <= VSTRING_MAX, "verdict length %d", verdict.length);
    FUZZ_REQUIRE(verdict.body[verdict.length] == '\0', "verdict not NUL-terminated at %d", verdict.length);
    for (int32_t i = 0; i < verdict.length; i++) {
        const auto byte = static_cast<unsigned char>(verdict.body[i]);
        FUZZ_REQUIRE((byte >= 0x20 || byte == '\t') && byte != 0x7F, "verdict byte %d is 0x%02X", i, byte);
    }
    const std::string_view field = text_of(message.system->field);
    if (result == 0)
        FUZZ_REQUIRE(text_of(verdict).starts_with(field), "verdict does not start with the field prefix");
    else
        FUZZ_REQUIRE(verdict.length == 0, "a failed answer left a verdict of %d characters", verdict.length);

    char *copy = nullptr;
    FUZZ_REQUIRE(bmiCreateStrFromVerdict(&message, &copy) == 0 && copy != nullptr, "no verdict string");
    FUZZ_REQUIRE(std::string_view(copy) == text_of(verdict), "verdict string differs from the verdict");
    bmiFreeStr(copy);
}

void check_destination(const BmiMessage &message)
{
    const BmiSystem &system = *message.system;
    const std::string_view line = text_of(message.verdict);
    const bool spam = mtacli::verdict_is_spam(line, text_of(system.field));
    const std::string_view configured(system.verdict.body);
    const char *destination = bmiVerdictAccessDestination(&message);
    const bool is_default = bmiVerdictDestinationIsDefault(&message) == BMI_TRUE;

    std::optional<std::string> want; // none: no destination
    bool want_default = false;
    switch (system.mode) {
    case 1:
        want = spam ? std::string(line) : "Default";
        want_default = !spam;
        break;
    case 2:
        want = std::string(line);
        break;
    case 3:
        want = std::string(spam ? line : configured);
        break;
    default:
        if (!spam)
            want = "Default";
        else if (!configured.empty())
            want = std::string(configured);
        want_default = !spam;
        break;
    }
    FUZZ_REQUIRE((destination != nullptr) == want.has_value(), "mode %d, spam %d: destination %s", system.mode, spam,
                 destination == nullptr ? "null" : destination);
    if (want)
        FUZZ_REQUIRE(std::string_view(destination) == *want, "mode %d, spam %d: destination '%s', want '%s'",
                     system.mode, spam, destination, want->c_str());
    FUZZ_REQUIRE(is_default == want_default, "mode %d, spam %d: default %d", system.mode, spam, is_default);
}

void check_error_text(BmiMessage *message, BmiError result)
{
    char *text = nullptr;
    FUZZ_REQUIRE(bmiCreateStrFromError(message, result, &text) == 0, "bmiCreateStrFromError failed");
    if (result != 0) {
        FUZZ_REQUIRE(text != nullptr, "a failure without a text");
        const std::string_view got(text);
        FUZZ_REQUIRE(got == "Error reading SpamAssassin status line" || got == "Error reading SpamAssassin result line",
                     "failure text '%s'", text);
    }
    bmiFreeStr(text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzing::silence_debug_log();
    options_file = memfd_create("options", MFD_CLOEXEC);
    FUZZ_REQUIRE(options_file >= 0, "memfd_create failed");
    options_file_name = "/proc/self/fd/" + std::to_string(options_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzing::InputReader input(data, size);
    const uint8_t flags = input.byte();
    std::string field;
    std::string verdict;
    if (flags & 0x10)
        field = printable(input.line(kLongestOptionLine));
    if (flags & 0x20)
        verdict = printable(input.line(kLongestOptionLine));
    const bool own_system = (flags & 0x30) != 0;
    BmiSystem *system =
        own_system
            ? start_system(options_text(flags, (flags & 0x10) ? &field : nullptr, (flags & 0x20) ? &verdict : nullptr))
            : shared_system(flags);

    BmiMessage *message = nullptr;
    FUZZ_REQUIRE(bmiInitMessage(system, &message) == 0 && message != nullptr, "bmiInitMessage failed");
    {
        fuzzing::SocketPair pair;
        pair.put(input.rest());
        pair.end_stream();
        message->tcp_sd = pair.hand_over_near();

        const BmiError result = bmiEndMessage(message);
        FUZZ_REQUIRE(result == 0 || result == kFailed, "bmiEndMessage returned %u", result);
        FUZZ_REQUIRE(message->tcp_sd == -1, "tcp_sd is %d after bmiEndMessage", message->tcp_sd);
        const ssize_t sent = send(pair.far(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        FUZZ_REQUIRE(sent == -1 && (errno == EPIPE || errno == ECONNRESET),
                     "the connection is still open after bmiEndMessage");

        check_verdict(*message, result);
        check_destination(*message);
        check_error_text(message, result);
    }
    bmiFreeMessage(message);
    if (own_system)
        bmiFreeSystem(system);
    return 0;
}
