// bearer_token.cpp - reading the token and comparing what a request brings.
#include "bearer_token.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "text_trim.h"

namespace bmimilter {

// Reads the expected token from a file and checks a request's Authorization header against it.
// Both sides are trimmed the same way before same_in_constant_time() compares them, so blanks
// around either do not matter. A file that cannot be opened and a blank first line each give
// nullopt with *error set; later lines are ignored.
std::optional<std::string> read_bearer_token(const std::string &path, std::string *error)
{
    std::ifstream file(path);
    if (!file) {
        *error = "--metrics-token-file: cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string line;
    std::getline(file, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const std::string token(mtacli::trimmed(line));
    if (token.empty()) {
        *error = "--metrics-token-file: " + path + " holds no token on its first line";
        return std::nullopt;
    }
    return token;
}

bool same_in_constant_time(std::string_view a, std::string_view b)
{
    // Every byte of the longer is looked at, so the time says only how
    // long the texts are.
    const std::size_t longest = a.size() > b.size() ? a.size() : b.size();
    // Starting from the lengths keeps "abc" and "abc" plus a NUL apart, as the missing byte is
    // read as 0 below.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < longest; i++) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        differ |= static_cast<unsigned char>(x ^ y);
    }
    return differ == 0;
}

bool carries_bearer_token(const char *authorization, std::string_view token)
{
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme matches in either case, so "bearer abc" passes; the length test keeps the offset
    // below within the text.
    if (authorization == nullptr || std::strlen(authorization) < kScheme.size() ||
        strncasecmp(authorization, kScheme.data(), kScheme.size()) != 0)
        return false;
    return same_in_constant_time(mtacli::trimmed(std::string_view(authorization + kScheme.size())), token);
}

} // namespace bmimilter
