// options_file.h - the plug-in's options file read as the plug-in will
// read it, with the host's own reader, before the plug-in is started.
//
// bmicheck reviews what it reads (--check) and takes FIELD from it to tell
// spam from its verdict lines; bmimilter takes FIELD from it to name the
// header it adds.  Every program asks it for a key through the settings
// table (settings.h), so a key's default is the table's and nobody else's.
// The file is read quietly (see quiet_log.h): the reader's complaints
// about its lines are collected instead of logged, so a caller can show
// them once.  Call it before the debug log is pointed at a file, as it
// leaves the log on standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mtahost.hpp"
#include "settings.h"

namespace hostkit {

struct OptionsFile {
    std::string path;
    std::string open_error; // set when the file cannot be opened or read
    std::unique_ptr<mtahost::OptionList> list;
    std::vector<std::string> reader_complaints; // the reader's log lines
    // The prefix every verdict line starts with, made from FIELD by the
    // plug-in's own mtacli::make_field_prefix ("Spam-Test: " when absent).
    std::string field_prefix;

    // Whether the file has a line for the key.
    bool is_set(mtacli::SettingKey key) const;
    // A text as the plug-in reads it (by length, a NUL inside kept), or the
    // row's default when the file has none.
    std::string text(mtacli::SettingKey key) const;
    // An integer the file sets and that reads as one; none otherwise (the
    // host layer's reader logs a value that is not a number, as it does
    // for the plug-in).
    std::optional<std::int32_t> number_if_set(mtacli::SettingKey key) const;
    // The row's default (CONNECT_TIMEOUT's is TIMEOUT's value).
    std::int32_t default_number(mtacli::SettingKey key) const;
    // An integer as read, or the default.
    std::int32_t number(mtacli::SettingKey key) const;
    // An integer as the plug-in works with it (mtacli::value_in_effect).
    std::int32_t in_effect(mtacli::SettingKey key) const;
};

// How the reader's complaints about the file's lines are handled.
enum class OptionsRead {
    // Collected into reader_complaints, the debug log silenced meanwhile
    // and left on standard error after (quiet_log.h): before the log is set up.
    quietly,
    // Written to the debug log as it is set up, which is left alone: for a
    // program whose log is set up and in use by other threads.
    into_debug_log,
};

OptionsFile read_options_file(const std::string &path, OptionsRead how = OptionsRead::quietly);

} // namespace hostkit
