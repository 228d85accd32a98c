// plugin_loader.h - loads a plug-in of the bmi* interface by path and
// finds every call the tool makes by name, so the tool drives any plug-in
// of this interface, not only the one it was built with.
//
// A file that is not a loadable library, or a library that lacks one of
// the calls, is refused with a text that names the file and every missing
// call.  The library stays loaded while its Plugin lives.
#pragma once

#include <memory>
#include <string>

#include "bmi_spamassassin.h"

namespace bmicheck {

// Every call the tool makes, in the host's calling order.
#define BMICHECK_PLUGIN_CALLS(X)                                                                     \
    X(bmiInitSystem)                                                                                 \
    X(bmiFreeSystem)                                                                                 \
    X(bmiCreateStrFromError)                                                                         \
    X(bmiFreeStr)                                                                                    \
    X(bmiInitMessage)                                                                                \
    X(bmiProcessConnection)                                                                          \
    X(bmiProcessFROM)                                                                                \
    X(bmiAccumulateTO)                                                                               \
    X(bmiEndTO)                                                                                      \
    X(bmiAccumulateHeaders)                                                                          \
    X(bmiEndHeaders)                                                                                 \
    X(bmiAccumulateBody)                                                                             \
    X(bmiEndBody)                                                                                    \
    X(bmiEndMessage)                                                                                 \
    X(bmiAccessFirstVerdict)                                                                         \
    X(bmiAccessNextVerdict)                                                                          \
    X(bmiVerdictAccessDestination)                                                                   \
    X(bmiVerdictDestinationIsDefault)                                                                \
    X(bmiVerdictAccessFirstRecipient)                                                                \
    X(bmiVerdictAccessNextRecipient)                                                                 \
    X(bmiRecipientAccessAddress)                                                                     \
    X(bmiCreateStrFromVerdict)                                                                       \
    X(bmiFreeMessage)

// One pointer per call, named as the call and typed from the public
// header, so a call through the table is checked like a direct one.
struct PluginCalls {
#define BMICHECK_DECLARE_CALL(name) decltype(&::name) name = nullptr;
    BMICHECK_PLUGIN_CALLS(BMICHECK_DECLARE_CALL)
#undef BMICHECK_DECLARE_CALL
};

class Plugin {
public:
    // The loaded plug-in, or null with `*error` saying why not.
    static std::unique_ptr<Plugin> load(const std::string &path, std::string *error);
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    const PluginCalls &calls() const { return calls_; }
    const std::string &path() const { return path_; }

private:
    Plugin(void *handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void *handle_;
    std::string path_;
    PluginCalls calls_;
};

} // namespace bmicheck
