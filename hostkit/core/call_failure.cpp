// call_failure.cpp - the first failure in words.
#include "call_failure.h"

#include <cstdint>

namespace hostkit {

// Puts a CallFailure into one line for a report; a null call name becomes "?", and an empty text
// leaves out the colon.
std::string failure_sentence(const CallFailure &failure)
{
    std::string sentence = std::string(failure.call != nullptr ? failure.call : "?") + " failed with code " +
                           std::to_string(static_cast<std::int32_t>(failure.code));
    return failure.text.empty() ? sentence : sentence + ": " + failure.text;
}

} // namespace hostkit
