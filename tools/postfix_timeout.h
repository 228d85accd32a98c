// postfix_timeout.h - how long Postfix waits for a milter's answer to a
// message (milter_content_timeout), as the local postconf reports it.
//
// bmicheck --check compares it with the longest time the plug-in may take
// for one message: Postfix gives up on a milter that takes longer, and the
// message then meets milter_default_action however the daemon answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bmicheck {

// A Postfix time value in seconds: a whole number with an optional unit
// (s, m, h, d, w; seconds without one).  Nothing for any other text.
std::optional<int64_t> postfix_seconds(std::string_view text);

// The postconf to ask: the first one on PATH, or Debian's
// /usr/sbin/postconf (sbin is often not on a user's PATH); empty when
// Postfix is not installed.
std::string find_postconf();

// The main.cf postconf reads: in $MAIL_CONFIG when that is set, as
// postconf itself takes it, else in Debian's /etc/postfix.
std::string postfix_main_cf();

// What `postconf -h milter_content_timeout` prints, run from the program
// at `postconf`, in seconds.  Nothing when it cannot be run, fails, prints
// no time value, or has not ended within `wait` (it is then killed).
std::optional<int64_t> ask_milter_content_timeout(const std::string &postconf,
                                                  std::chrono::milliseconds wait = std::chrono::seconds(5));

// milter_content_timeout of the Postfix set up on this machine, or nothing
// where Postfix is not installed or has no main.cf.  postconf is not asked
// without a main.cf: it fails there, and its fatal path sleeps a second
// before it exits.  Where it is asked, it gets a second at most; it answers
// in a few milliseconds from a readable main.cf.
std::optional<int64_t> local_milter_content_timeout();

} // namespace bmicheck
