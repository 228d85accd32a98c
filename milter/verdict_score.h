// verdict_score.h - the numbers in the value of a verdict header.
//
// After the FIELD prefix a verdict line holds spamd's result and, when the
// plug-in asked for the rules (USE_CHECK=0), the rules that hit:
// "True ; 7.5 / 5.0" or "True ; 7.5 / 5.0 ; RULE_A,RULE_B".  The policy
// options and the conventional headers work from these numbers; a value
// they cannot be read from gives none, and the caller falls back on what
// the plug-in's destination says.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bmimilter {

struct VerdictScore {
    bool spam = false; // the result starts with a capital T, the plug-in's own rule
    double score = 0;
    double required = 0;
    bool rules_listed = false;      // the verdict carries a rules part, even an empty one
    std::vector<std::string> rules; // in the order spamd gave them
};

// `value`: the verdict line without its prefix.
std::optional<VerdictScore> read_verdict_score(std::string_view value);

} // namespace bmimilter
