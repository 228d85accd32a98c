// argument_cursor.h - walking a command line of long options, for every
// program of the project that has one.
//
// An option takes its value after '=' in the same argument (--jobs=8) or
// as the next argument (--jobs 8).  A program names its options in rows
// (option_rows.h), which read them through this cursor.  Only an argument that starts with
// "--" is split at '=': "-o=x" is the option "-o=x", which is unknown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hostkit {

struct OptionArgument {
    std::string name;                        // "--jobs"
    std::optional<std::string> inline_value; // "8" for "--jobs=8"
};

inline OptionArgument split_option(const std::string &argument)
{
    if (std::size_t equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos)
        return {argument.substr(0, equals), argument.substr(equals + 1)};
    return {argument, std::nullopt};
}

class ArgumentCursor {
public:
    explicit ArgumentCursor(const std::vector<std::string> &arguments) : args_(arguments) {}

    bool done() const { return next_ >= args_.size(); }
    // The next argument; call only when not done().
    const std::string &take() { return args_[next_++]; }
    // The value of the option just taken: its inline value, else the next
    // argument; none when the command line ends first.
    std::optional<std::string> value_of(const OptionArgument &option)
    {
        if (option.inline_value)
            return option.inline_value;
        if (done())
            return std::nullopt;
        return take();
    }

private:
    const std::vector<std::string> &args_;
    std::size_t next_ = 0;
};

} // namespace hostkit
