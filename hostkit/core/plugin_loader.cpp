// plugin_loader.cpp - dlopen and dlsym for the bmi* calls.
#include "plugin_loader.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace hostkit {
namespace {

// dlsym hands out an object pointer; the call's type comes from the header.
template <typename Function>
void bind(void *handle, const char *name, Function &target, std::vector<std::string> &missing)
{
    void *symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        missing.emplace_back(name);
        return;
    }
    static_assert(sizeof(Function) == sizeof(symbol));
    std::memcpy(&target, &symbol, sizeof target);
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

} // namespace

std::unique_ptr<Plugin> Plugin::load(const std::string &path, std::string *error)
{
    // A bare file name would make dlopen search the library path instead
    // of the current directory, which is not what a user typing it means.
    std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    // The owner exists before the handle does, so no path out leaves the
    // library loaded.
    std::unique_ptr<Plugin> plugin(new Plugin());
    dlerror();
    plugin->handle_ = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin->handle_ == nullptr) {
        const char *why = dlerror();
        *error = "cannot load the plug-in " + path + ": " + (why != nullptr ? why : "unknown error");
        return nullptr;
    }
    std::vector<std::string> missing;
#define HOSTKIT_BIND_CALL(name) bind(plugin->handle_, #name, plugin->calls_.name, missing);
    HOSTKIT_PLUGIN_CALLS(HOSTKIT_BIND_CALL)
#undef HOSTKIT_BIND_CALL
    std::vector<std::string> absent; // an optional call a plug-in may lack
#define HOSTKIT_BIND_OPTIONAL_CALL(name) bind(plugin->handle_, #name, plugin->calls_.name, absent);
    HOSTKIT_OPTIONAL_PLUGIN_CALLS(HOSTKIT_BIND_OPTIONAL_CALL)
#undef HOSTKIT_BIND_OPTIONAL_CALL
    if (!missing.empty()) {
        *error = path + " is not a plug-in of the bmi interface: it lacks " +
                 (missing.size() == 1 ? "the call " : std::to_string(missing.size()) + " calls: ") + joined(missing);
        return nullptr;
    }
    return plugin;
}

Plugin::~Plugin()
{
    if (handle_ != nullptr)
        dlclose(handle_);
}

std::string find_default_plugin(const std::string &executable, const std::vector<std::string> &places,
                                const std::function<bool(const std::string &)> &exists, const std::string &fallback)
{
    if (executable.empty() || places.empty())
        return fallback;
    const std::filesystem::path directory = std::filesystem::path(executable).parent_path();
    std::vector<std::string> candidates;
    for (const std::string &place : places)
        candidates.push_back((directory / place).lexically_normal().string());
    for (const std::string &candidate : candidates)
        if (exists(candidate))
            return candidate;
    return candidates.front();
}

std::vector<std::string> default_plugin_places()
{
    return {HOSTKIT_PLUGIN_INSTALLED_FROM_BINDIR, HOSTKIT_PLUGIN_BUILT_FROM_BINDIR};
}

std::string default_plugin_path()
{
    // The kernel's link names the program itself, symbolic links resolved,
    // so a link to the program in another bin directory still finds the tree
    // the program belongs to.
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    auto exists = [](const std::string &path) {
        std::error_code ignored;
        return std::filesystem::is_regular_file(path, ignored);
    };
    return find_default_plugin(error ? std::string() : self.string(), default_plugin_places(), exists,
                               HOSTKIT_PLUGIN_INSTALLED);
}

} // namespace hostkit
