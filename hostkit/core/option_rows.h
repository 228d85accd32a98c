// option_rows.h - a program's options as rows: the names, what the value
// goes to, and the lines --help shows.  One loop reads every option by its
// row and one formatter writes the help from the same rows, so the parser,
// the help text and the man-page checks cannot disagree.
//
// A row without a value name is a flag, which takes no value; every other
// row takes one, after '=' or as the next argument (argument_cursor.h).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "argument_cursor.h"

namespace hostkit {

// The option as it was typed ("-o" or "--options") and its value; empty
// for a flag.
struct TakenOption {
    const std::string &name;
    const std::string &value;
};

template <typename Options> struct OptionRow {
    // Stores what the option sets: empty, or the mistake, one line that
    // names the option.
    using Take = std::function<std::string(Options &options, const TakenOption &taken)>;

    const char *short_name; // "-o"; "" when there is none
    const char *long_name;  // "--options"
    const char *value_name; // "FILE", as --help shows it; nullptr for a flag
    Take take;
    std::string help; // the help lines, '\n' between them; empty: left out of --help
};

// A flag that sets `target`.
template <typename Options> auto set_true(bool Options::*target)
{
    return [target](Options &options, const TakenOption &) {
        options.*target = true;
        return std::string();
    };
}

// A value kept as given, which must not be empty.
template <typename Options> auto keep_text(std::string Options::*target)
{
    return [target](Options &options, const TakenOption &taken) {
        if (taken.value.empty())
            return taken.name + " needs a value that is not empty";
        options.*target = taken.value;
        return std::string();
    };
}

// A value kept as given, even an empty one.
template <typename Options> auto keep_any_text(std::string Options::*target)
{
    return [target](Options &options, const TakenOption &taken) {
        options.*target = taken.value;
        return std::string();
    };
}

// Reads `argument`, an option just taken from `cursor`, by its row (and
// its value from `cursor` where it takes one): empty, or the mistake.
template <typename Options> std::string read_option(ArgumentCursor &cursor, const std::string &argument,
                                                    const std::vector<OptionRow<Options>> &rows, Options &options)
{
    const OptionArgument parts = split_option(argument);
    for (const OptionRow<Options> &row : rows) {
        if (parts.name != row.long_name && parts.name != row.short_name)
            continue;
        if (row.value_name == nullptr) {
            if (parts.inline_value)
                return parts.name + " takes no value";
            return row.take(options, {parts.name, std::string()});
        }
        const std::optional<std::string> value = cursor.value_of(parts);
        if (!value)
            return parts.name + " needs a value";
        return row.take(options, {parts.name, *value});
    }
    return "unknown option " + parts.name + " (see --help)";
}

// How the option lines of --help are laid out: the help starts in
// `help_column` (or two blanks after names that reach it), and with
// `short_names` every long name stands in the column after "-x, ".
struct HelpLayout {
    std::size_t help_column;
    bool short_names;
};

// The option lines of --help, one item per row in the rows' order.
template <typename Options> std::string option_help(const std::vector<OptionRow<Options>> &rows, HelpLayout layout)
{
    std::string text;
    for (const OptionRow<Options> &row : rows) {
        if (row.help.empty())
            continue;
        std::string line = "  ";
        if (layout.short_names)
            line += *row.short_name != '\0' ? std::string(row.short_name) + ", " : std::string(4, ' ');
        line += row.long_name;
        if (row.value_name != nullptr)
            line += std::string(" ") + row.value_name;
        line += line.size() < layout.help_column ? std::string(layout.help_column - line.size(), ' ') : "  ";
        for (char c : row.help)
            line += c == '\n' ? "\n" + std::string(layout.help_column, ' ') : std::string(1, c);
        text += line + "\n";
    }
    return text;
}

} // namespace hostkit
