// spam_headers.h - the header fields SpamAssassin itself adds to a message,
// which people's mail filters key on: X-Spam-Flag, X-Spam-Score,
// X-Spam-Level and X-Spam-Status, written from a verdict as SpamAssassin's
// default configuration writes them.
//
// Their values are returned as the milter protocol takes a value: without
// the blank after the colon, folded lines joined by LF and a tab.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verdict_score.h"

namespace bmimilter {

struct HeaderField {
    std::string name;
    std::string value;

    bool operator==(const HeaderField &) const = default;
};

// The names, in the order the fields are added.
inline constexpr std::string_view kSpamHeaderNames[] = {"X-Spam-Flag", "X-Spam-Score", "X-Spam-Level", "X-Spam-Status"};

// X-Spam-Flag: YES (spam only), X-Spam-Score: 7.5, X-Spam-Level: one '*'
// per whole point (at most 50, none below 1) and X-Spam-Status: "Yes,
// score=7.5 required=5.0 tests=A,B".  tests= is there when the plug-in
// asks spamd for the rules (`rules_asked`, USE_CHECK=0) or the verdict
// lists them; "none" when none hit.
std::vector<HeaderField> spam_headers(const VerdictScore &verdict, bool rules_asked);

// Which of the names above a header field's name is, in any case (blanks
// before the colon ignored), so that one coming with the message can be
// removed; none for any other name.
std::optional<std::size_t> spam_header_index(std::string_view name);

// A header value folded as SpamAssassin folds the fields it adds: lines of
// at most 79 columns with the name (a tab counting 8), broken after a blank
// or a comma, each further line starting with a tab.
std::string fold_as_spamassassin(std::string_view name, std::string_view value);

} // namespace bmimilter
