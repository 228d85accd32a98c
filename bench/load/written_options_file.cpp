// written_options_file.cpp - mkstemp, one write, unlink.
#include "written_options_file.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace load {

// Reserves a unique file name, then reopens it as a stream to write; a non-empty path_ tells the
// destructor there is a file to unlink.
WrittenOptionsFile::WrittenOptionsFile(const std::string &host, std::uint16_t port, const std::string &settings)
{
    char name[] = "/tmp/mtacli_bench_options.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return;
    close(fd);
    path_ = name;
    std::ofstream out(path_);
    out << "HOST=" << host << "\nPORT=" << port << "\n" << settings;
    // Flushing forces buffered text out, so a full disk shows here rather than unseen in the
    // stream's destructor.
    if (!out.flush()) {
        unlink(path_.c_str());
        path_.clear();
    }
}

WrittenOptionsFile::~WrittenOptionsFile()
{
    if (!path_.empty())
        unlink(path_.c_str());
}

} // namespace load
