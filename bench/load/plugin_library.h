// plugin_library.h - a plug-in of the bmi* interface loaded by path, as a
// mail server loads it, and its system context.
//
// The library is opened with dlopen and every call found by name into the
// tool's call table; a library that is not loadable or lacks a call is
// refused with a text naming the file and the missing calls.  It stays
// loaded while its PluginLibrary lives.  PluginSystemContext starts one
// system with bmiInitSystem and frees it with bmiFreeSystem when it goes.
#pragma once

#include <memory>
#include <string>

#include "plugin_loader.h"

namespace load {

class PluginLibrary {
public:
    static std::unique_ptr<PluginLibrary> open(const std::string &path, std::string *error);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary &) = delete;
    PluginLibrary &operator=(const PluginLibrary &) = delete;

    const bmicheck::PluginCalls &calls() const { return calls_; }

private:
    PluginLibrary() = default;
    void *handle_ = nullptr;
    bmicheck::PluginCalls calls_;
};

class PluginSystemContext {
public:
    // Started when failure() is empty.
    PluginSystemContext(const bmicheck::PluginCalls &calls, const std::string &options_path);
    ~PluginSystemContext() { calls_.bmiFreeSystem(system_); }
    PluginSystemContext(const PluginSystemContext &) = delete;
    PluginSystemContext &operator=(const PluginSystemContext &) = delete;

    BmiSystem *get() const { return system_; }
    const std::string &failure() const { return failure_; }

private:
    const bmicheck::PluginCalls &calls_;
    BmiSystem *system_ = nullptr;
    std::string failure_;
};

} // namespace load
