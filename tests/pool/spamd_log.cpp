// spamd_log.cpp - the "checking message" lines of a spamd log.
#include "spamd_log.h"

#include <filesystem>
#include <fstream>

namespace pool_testing {

std::vector<std::string> checked_message_ids(const std::string &log_path, std::size_t from)
{
    static const std::string kMarker = "spamd: checking message ";
    std::vector<std::string> ids;
    std::ifstream log(log_path, std::ios::binary);
    log.seekg(static_cast<std::streamoff>(from));
    std::string line;
    while (std::getline(log, line)) {
        std::size_t at = line.find(kMarker);
        if (at == std::string::npos)
            continue;
        std::size_t start = at + kMarker.size();
        std::size_t end = line.find(" for ", start);
        // A line spamd is still writing has no " for " yet; it counts on
        // the next read.
        if (end != std::string::npos)
            ids.push_back(line.substr(start, end - start));
    }
    return ids;
}

std::size_t log_mark(const std::string &log_path)
{
    std::error_code error;
    auto size = std::filesystem::file_size(log_path, error);
    return error ? 0 : static_cast<std::size_t>(size);
}

} // namespace pool_testing
