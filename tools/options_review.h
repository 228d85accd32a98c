// options_review.h - the options file as the plug-in will see it, read
// with the host's own reader, and the mistakes in it.
//
// The review covers every key of the plug-in's settings table: its
// effective value and where it comes from (a line of the file or the
// default), and warnings about unknown keys, malformed lines, integers
// that do not parse, ports outside 1..65535, a SOCKS password without a
// SOCKS user name, a HOST that does not resolve, a message buffer smaller
// than a typical message, and a key set more than once.  Each mistake is
// reported once, with its line.  The SOCKS password is never shown, and
// neither is the value of an unknown key (it may be a misspelled password).
//
// While the file is read and reviewed the debug log is pointed at
// /dev/null and the reader's complaints are collected through the log's
// sink instead, so they appear once, in the review; the log goes back to
// standard error afterwards.  Not for use while other threads log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mtahost.h"
#include "mtahost.hpp"
#include "settings.h"

namespace bmicheck {

struct OptionsFile {
    std::string path;
    std::string open_error; // set when the file cannot be opened
    std::unique_ptr<mtahost::OptionList> list;
    std::vector<std::string> reader_complaints; // the reader's log lines
    // The prefix every verdict line starts with, made from FIELD by the
    // plug-in's own mtacli::make_field_prefix ("Spam-Test: " when absent).
    std::string field_prefix;
};

// Reads the file quietly (see above): call it, and review_options, before
// the debug log is pointed at a file, as they leave it on standard error.
OptionsFile read_options_file(const std::string &path);

struct Finding {
    int line = 0; // 0: not tied to a line
    std::string text;
};

struct EffectiveSetting {
    const mtacli::SettingSpec *spec = nullptr;
    std::string shown;  // the value as printed: quoted text, a number, or "(set, hidden)"
    std::string source; // "line N" or "default"
};

struct OptionsReview {
    std::vector<EffectiveSetting> settings; // in the table's order
    std::vector<Finding> warnings;          // sorted by line
};

OptionsReview review_options(const OptionsFile &file);

// The review as text for standard output.
std::string format_review(const std::string &path, const OptionsReview &review);

} // namespace bmicheck
