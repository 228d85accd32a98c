// files.cpp - opening files for the host's readers.
//
// Only reading (mode readconfig) is offered.  The descriptor is opened with
// close-on-exec, so a host that starts programs does not hand them its
// configuration files.  A failure reports error class 1 and the errno value.
#include "files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace {

int32_t fail(int32_t *error_class, int32_t *error_code, int code)
{
    if (error_class != nullptr)
        *error_class = 1;
    if (error_code != nullptr)
        *error_code = code;
    return 0;
}

} // namespace

extern "C" {

MTAHOST_API int32_t os_open_file(os_file **file, const vstring *name, int32_t mode, int32_t flags, int32_t *error_class,
                                 int32_t *error_code)
{
    if (file == nullptr)
        return fail(error_class, error_code, EINVAL);
    *file = nullptr;
    if (name == nullptr || mode != readconfig || flags != 0)
        return fail(error_class, error_code, EINVAL);

    auto *opened = new (std::nothrow) os_file;
    if (opened == nullptr)
        return fail(error_class, error_code, ENOMEM);
    try {
        opened->name.assign(name->body, static_cast<size_t>(std::clamp<int32_t>(name->length, 0, VSTRING_MAX)));
    } catch (const std::bad_alloc &) {
        delete opened;
        return fail(error_class, error_code, ENOMEM);
    }
    opened->stream = std::fopen(opened->name.c_str(), "re");
    if (opened->stream == nullptr) {
        int code = errno;
        delete opened;
        return fail(error_class, error_code, code);
    }
    // fopen opens a directory for reading without complaint; refuse it here
    // so that it counts as a file that cannot be opened, not as an empty one.
    struct stat status {};
    if (fstat(fileno(opened->stream), &status) == 0 && S_ISDIR(status.st_mode)) {
        os_close_file(opened);
        return fail(error_class, error_code, EISDIR);
    }
    *file = opened;
    return 1;
}

MTAHOST_API void os_close_file(os_file *file)
{
    if (file == nullptr)
        return;
    if (file->stream != nullptr)
        std::fclose(file->stream);
    delete file;
}

} // extern "C"
