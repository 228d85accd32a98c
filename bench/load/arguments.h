// arguments.h - a load program's command line read by its option rows,
// and the numbers and lists of numbers on it, read strictly: the whole
// text, within its bounds.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "option_rows.h"

namespace load {

template <typename Number> bool parse_number(std::string_view text, Number min, Number max, Number *out)
{
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return false;
    *out = value;
    return true;
}

// "1,2,8": at least one number, each within the bounds.
template <typename Number> bool parse_list(std::string_view text, Number min, Number max, std::vector<Number> *out)
{
    std::vector<Number> list;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        Number value{};
        if (!parse_number(text.substr(0, comma), min, max, &value))
            return false;
        list.push_back(value);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    if (list.empty())
        return false;
    *out = std::move(list);
    return true;
}

inline std::string bad_value(const hostkit::TakenOption &taken)
{
    return "bad value for " + taken.name + ": " + taken.value;
}

// A row's take for a number within bounds, and for a list of them.
template <typename Options, typename Number> auto take_number(Number Options::*target, Number min, Number max)
{
    return [=](Options &options, const hostkit::TakenOption &taken) {
        return parse_number(taken.value, min, max, &(options.*target)) ? std::string() : bad_value(taken);
    };
}

template <typename Options, typename Number>
auto take_list(std::vector<Number> Options::*target, Number min, Number max)
{
    return [=](Options &options, const hostkit::TakenOption &taken) {
        return parse_list(taken.value, min, max, &(options.*target)) ? std::string() : bad_value(taken);
    };
}

// Reads the whole command line (the arguments after the program's name)
// by `rows`: the first mistake, or an empty text when there is none.
template <typename Options> std::string
read_arguments(int argc, char **argv, const std::vector<hostkit::OptionRow<Options>> &rows, Options &options)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    hostkit::ArgumentCursor cursor(arguments);
    while (!cursor.done())
        if (std::string error = hostkit::read_option(cursor, cursor.take(), rows, options); !error.empty())
            return error;
    return {};
}

} // namespace load
