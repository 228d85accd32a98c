// options_file.h - a plug-in options file for a benchmark run, written to
// /tmp and removed when its owner goes.
//
// It holds HOST and PORT and then `settings` as given (whole lines, each
// ending with a newline).  A file that could not be written has an empty
// path().
#pragma once

#include <cstdint>
#include <string>

namespace load {

class OptionsFile {
public:
    OptionsFile(const std::string &host, std::uint16_t port, const std::string &settings);
    ~OptionsFile();
    OptionsFile(const OptionsFile &) = delete;
    OptionsFile &operator=(const OptionsFile &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace load
