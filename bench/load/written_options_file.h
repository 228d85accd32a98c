// written_options_file.h - a plug-in options file for a benchmark run, written to
// /tmp and removed when its owner goes.
//
// It holds HOST and PORT and then `settings` as given (whole lines, each
// ending with a newline).  A file that could not be written has an empty
// path().
#pragma once

#include <cstdint>
#include <string>

namespace load {

class WrittenOptionsFile {
public:
    WrittenOptionsFile(const std::string &host, std::uint16_t port, const std::string &settings);
    ~WrittenOptionsFile();
    WrittenOptionsFile(const WrittenOptionsFile &) = delete;
    WrittenOptionsFile &operator=(const WrittenOptionsFile &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace load
