// files.h - the open-file record behind the opaque os_file.
#pragma once

#include <cstdio>
#include <string>

#include "mtahost.h"

struct os_file {
    std::FILE *stream = nullptr;
    std::string name; // as opened; messages about the file quote it
};
