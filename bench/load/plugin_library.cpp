// plugin_library.cpp - dlopen, dlsym and bmiInitSystem.
#include "plugin_library.h"

#include <dlfcn.h>

#include <cstring>

namespace load {
namespace {

// Each missing name is appended rather than stopping at the first, so two absent calls read "a, b"
// in one message.
template <typename Function> void find(void *handle, const char *name, Function &target, std::string &missing)
{
    void *symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        missing += (missing.empty() ? "" : ", ") + std::string(name);
        return;
    }
    // dlsym returns an object pointer, and copying its bytes into the function pointer avoids a
    // cast the language does not guarantee; the sizes must match for that.
    static_assert(sizeof(Function) == sizeof(symbol));
    std::memcpy(&target, &symbol, sizeof target);
}

} // namespace

std::unique_ptr<PluginLibrary> PluginLibrary::open(const std::string &path, std::string *error)
{
    std::unique_ptr<PluginLibrary> library(new PluginLibrary);
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a run, and
    // RTLD_LOCAL keeps the plug-in's symbols from resolving those of libraries loaded later.
    library->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library->handle_ == nullptr) {
        const char *why = dlerror();
        *error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
        return nullptr;
    }
    std::string missing;
#define LOAD_FIND_CALL(name) find(library->handle_, #name, library->calls_.name, missing);
    BMICHECK_PLUGIN_CALLS(LOAD_FIND_CALL)
#undef LOAD_FIND_CALL
    if (!missing.empty()) {
        *error = path + " lacks " + missing;
        // Dropping `library` here runs its destructor, which closes the handle already opened.
        return nullptr;
    }
    return library;
}

PluginLibrary::~PluginLibrary()
{
    if (handle_ != nullptr)
        dlclose(handle_);
}

PluginSystemContext::PluginSystemContext(const bmicheck::PluginCalls &calls, const std::string &options_path)
    : calls_(calls)
{
    const BmiError code = calls_.bmiInitSystem("mtacli_sustained_load", options_path.c_str(), &system_);
    if (code == 0)
        return;
    // Whatever the failed call left in system_ is discarded, so get() is null whenever failure()
    // is set.
    system_ = nullptr;
    bmicheck::PluginString text = bmicheck::plugin_string(calls_);
    failure_ = "bmiInitSystem returned " + std::to_string(code);
    // The error's text is optional: if this call fails too, the message keeps just the number.
    const BmiError got = calls_.bmiCreateStrFromError(nullptr, code, bmi::out(text));
    if (got == 0 && text)
        failure_ += ": " + bmicheck::text_of(text);
}

} // namespace load
