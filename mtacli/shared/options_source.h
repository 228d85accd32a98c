// options_source.h - the options file opened and read the one way, by the
// plug-in at bmiInitSystem and by the host kit before it.
#pragma once

#include <cstdint>
#include <cstring>

#include "mtahost.h"
#include "settings.h"

namespace mtacli {

enum class OptionsSource {
    read,
    name_too_long, // longer than a vstring holds: cut, it might open some other file
    cannot_open,
    cannot_read, // opened, but the reader gave up (out of memory)
};

struct OptionsSourceResult {
    OptionsSource outcome;
    std::int32_t error_code; // the open's errno, when it failed; 0 otherwise
};

// Reads the file `path` into `list` with the host's reader, keys matched
// without regard to case.  What the reader makes of the lines is not
// judged here.
inline OptionsSourceResult read_options_source(const char *path, option **list)
{
    if (path == nullptr || std::strlen(path) > VSTRING_MAX)
        return {OptionsSource::name_too_long, 0};
    vstring name{};
    initstrings(&name, path);
    os_file *file = nullptr;
    std::int32_t error_class = 0;
    std::int32_t error_code = 0;
    if (os_open_file(&file, &name, readconfig, 0, &error_class, &error_code) <= 0)
        return {OptionsSource::cannot_open, error_code};
    const std::int32_t settings = read_options(file, list, kOptionsIgnoreCase);
    os_close_file(file);
    return {settings < 0 ? OptionsSource::cannot_read : OptionsSource::read, 0};
}

} // namespace mtacli
