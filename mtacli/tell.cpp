// tell.cpp - bmiTellMessage: the accumulated message taught to spamd.
//
// A TELL request goes the way a check goes (submit.cpp: the pool, SOCKS,
// TLS, the envelope lines, one budget) with its own request header, and
// its answer is read and the connection closed within the same call
// (answer.h): a host that teaches spamd has nothing to do between the two.
//
// The user travels on a header line of its own, so a name that could end
// or split that line (a CR or LF, any control byte, a blank) never reaches
// the wire; it is refused before anything is sent, as is a name longer
// than USERNAME may be.
#include <cstring>
#include <string_view>

#include "answer.h"
#include "bmi_spamassassin.h"
#include "export.h"
#include "mtahost.h"
#include "records.h"
#include "submit.h"
#include "user_name.h"
#include "vstring_text.h"

namespace mtacli {
namespace {

bool is_tell_class(BmiTellClass what)
{
    return what == BMI_TELL_SPAM || what == BMI_TELL_HAM || what == BMI_TELL_FORGET;
}

} // namespace
} // namespace mtacli

BMI_EXPORT BmiError bmiTellMessage(BmiMessage *message, BmiTellClass what, const char *user, BmiBool *changed)
{
    using namespace mtacli;
    if (message == nullptr || !is_tell_class(what))
        return BMI_E_BAD_ARGUMENT;
    if (message->tcp_sd >= 0)
        return BMI_E_BAD_ARGUMENT; // bmiEndBody's request is open, its answer waiting
    std::string_view name = text_of(message->system->username);
    if (user != nullptr) {
        // Never read more of the host's text than a name may hold.
        name = std::string_view(user, strnlen(user, VSTRING_MAX + 1));
        if (!is_safe_user(name))
            return BMI_E_BAD_ARGUMENT;
    }
    end_full_buffer(*message);
    if (const BmiError sent = send_tell(message, Tell{what, name}); sent != 0)
        return sent;
    bool learned = false;
    const BmiError answered = read_tell_answer(*message, what, &learned);
    if (answered == 0 && changed != nullptr)
        *changed = learned ? BMI_TRUE : BMI_FALSE;
    return answered;
}
