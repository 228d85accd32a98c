// odd_hosts.h - HOST texts that cannot name a host.  The resolver refuses
// each one with EAI_NONAME before any query; hostile_options_test.cpp
// checks what the plug-in and bmicheck make of them, no_dns_query_test.cpp
// that none of them reaches a name server.
#pragma once

#include <string>
#include <vector>

namespace odd_hosts {

struct OddHost {
    const char *name;  // a sentence, for the test's trace
    std::string host;  // as written in the options file
    std::string shown; // as the log line "Cannot find host ..." shows it
};

// Labels of `size` copies of `fill`: the pieces of names at the length limits.
inline std::string label(std::size_t size, char fill) { return std::string(size, fill); }

// 253 characters, the longest a name may be, and of valid form.
inline std::string longest_valid_name()
{
    return label(63, 'a') + "." + label(63, 'b') + "." + label(63, 'c') + "." + label(53, 'd') + ".invalid";
}

inline std::vector<OddHost> odd_hosts()
{
    const std::string too_long = label(63, 'a') + "." + label(63, 'b') + "." + label(63, 'c') + "." + label(54, 'd') +
                                 ".invalid"; // 254 characters
    return {
        // The options reader cuts a value at 257 characters.
        {"300 digits are cut to 257 and are no name", std::string(300, '7'), std::string(257, '7')},
        {"a name of 254 characters is one too long", too_long, too_long},
        {"a NUL inside a name hides the rest of it", std::string("localhost\0junk", 14), "localhost\\x00junk"},
        {"a NUL after an address hides the rest of it", std::string("127.0.0.1\0.5", 12), "127.0.0.1\\x00.5"},
        {"five numeric parts are no address and no name", "1.2.3.4.5", "1.2.3.4.5"},
        {"a hyphen alone is no name", "-", "-"},
        {"an empty label is no name", "a..b", "a..b"},
        {"an address with a port that is no number is no host", "127.0.0.1:78x", "127.0.0.1:78x"},
        {"an underscore is no name", "host_name", "host_name"},
        {"a label may not start with a hyphen", "-a.example", "-a.example"},
        {"a label may not end with a hyphen", "a-.example", "a-.example"},
        {"a last label of digits only is no name", "example.123", "example.123"},
        {"a bracketed address of five parts is no name", "[1.2.3.4.5]", "[1.2.3.4.5]"},
    };
}

} // namespace odd_hosts
