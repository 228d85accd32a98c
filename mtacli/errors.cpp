// errors.cpp - classifying result codes and handing out failure texts.
//
// Every nonzero code is fatal and none is classified further.  A failure
// text is kept without a terminator in one of two holders: the library-wide
// global_error_message (the last failed bmiInitSystem) or a message's
// error_message (its last failed exchange with the daemon).  Handing a text
// out copies it, with a NUL, into a string that the host releases with
// bmiFreeStr; the stored text stays for the next caller.
#include <algorithm>
#include <cstring>

#include "allocation.h"
#include "error_text.h"
#include "export.h"
#include "records.h"

namespace mtacli {

// Empty while the library is loaded: static storage starts zeroed.
vstring global_error_message{};

namespace {

// Copy `holder`'s text and a NUL into a fresh string in *str.  The holder
// always has room for the NUL: a vstring text is at most VSTRING_MAX long.
BmiError hand_out_copy(vstring &holder, char **str)
{
    const auto length = static_cast<std::size_t>(std::clamp<int32_t>(holder.length, 0, VSTRING_MAX));
    holder.body[length] = '\0';
    char *copy = allocate_host_string(length + 1);
    *str = copy;
    if (copy == nullptr)
        return BMI_E_NO_MEMORY;
    std::memcpy(copy, holder.body, length + 1);
    return 0;
}

} // namespace
} // namespace mtacli

BMI_EXPORT BmiErrorLocation bmiErrorGetLocation(BmiError) { return BMI_ERR_LOC_UNKNOWN; }

BMI_EXPORT BmiErrorType bmiErrorGetType(BmiError) { return BMI_ERR_TYPE_UNKNOWN; }

BMI_EXPORT BmiBool bmiErrorIsFatal(BmiError err) { return err != 0 ? BMI_TRUE : BMI_FALSE; }

// `ierr` is not looked at: the text depends only on where it is kept.
BMI_EXPORT BmiError bmiCreateStrFromError(BmiMessage *message, BmiError, char **str)
{
    if (str == nullptr)
        return BMI_E_BAD_ARGUMENT;
    if (message == nullptr) {
        // No library-wide text: 22, and *str keeps what the host put there.
        if (mtacli::global_error_message.length <= 0)
            return BMI_E_BAD_ARGUMENT;
        return mtacli::hand_out_copy(mtacli::global_error_message, str);
    }
    // A message without a failure: success with no string.
    if (message->error_message.length <= 0) {
        *str = nullptr;
        return 0;
    }
    return mtacli::hand_out_copy(message->error_message, str);
}

BMI_EXPORT BmiError bmiFreeStr(char *str)
{
    mtacli::release_host_string(str);
    return 0;
}
