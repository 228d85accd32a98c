// plugin_loader.h - loads a plug-in of the bmi* interface by path and
// finds every call a host makes by name, so the programs built on this kit
// drive any plug-in of this interface, not only the one they were built
// with.
//
// A file that is not a loadable library, or a library that lacks one of
// the calls, is refused with a text that names the file and every missing
// call.  The library stays loaded while its Plugin lives.  PluginString
// owns a text the plug-in allocated for the host.
//
// Without --plugin, bmicheck and bmimilter load the plug-in that came with
// them, found relative to the running program rather than at a path fixed
// when it was built, so an installed tree works under any prefix and after
// a move.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bmi_spamassassin.h"
#include "bmi_spamassassin.hpp"

namespace hostkit {

// Every call a host makes, in the host's calling order.
#define HOSTKIT_PLUGIN_CALLS(X)                                                                                        \
    X(bmiInitSystem)                                                                                                   \
    X(bmiFreeSystem)                                                                                                   \
    X(bmiCreateStrFromError)                                                                                           \
    X(bmiFreeStr)                                                                                                      \
    X(bmiInitMessage)                                                                                                  \
    X(bmiProcessConnection)                                                                                            \
    X(bmiProcessFROM)                                                                                                  \
    X(bmiAccumulateTO)                                                                                                 \
    X(bmiEndTO)                                                                                                        \
    X(bmiAccumulateHeaders)                                                                                            \
    X(bmiEndHeaders)                                                                                                   \
    X(bmiAccumulateBody)                                                                                               \
    X(bmiEndBody)                                                                                                      \
    X(bmiEndMessage)                                                                                                   \
    X(bmiAccessFirstVerdict)                                                                                           \
    X(bmiAccessNextVerdict)                                                                                            \
    X(bmiVerdictAccessDestination)                                                                                     \
    X(bmiVerdictDestinationIsDefault)                                                                                  \
    X(bmiVerdictAccessFirstRecipient)                                                                                  \
    X(bmiVerdictAccessNextRecipient)                                                                                   \
    X(bmiRecipientAccessAddress)                                                                                       \
    X(bmiCreateStrFromVerdict)                                                                                         \
    X(bmiFreeMessage)

// Calls added to the interface later: a plug-in without them still loads,
// and its pointer stays null; whoever needs one says so when it is null.
#define HOSTKIT_OPTIONAL_PLUGIN_CALLS(X)                                                                               \
    X(bmiTellMessage) X(bmiMapRecipientUser) X(bmiSetMessageUser) X(bmiVerdictAccessUser) X(bmiCopyCounters)

// One pointer per call, named as the call and typed from the public
// header, so a call through the table is checked like a direct one.
struct PluginCalls {
#define HOSTKIT_DECLARE_CALL(name) decltype(&::name) name = nullptr;
    HOSTKIT_PLUGIN_CALLS(HOSTKIT_DECLARE_CALL)
    HOSTKIT_OPTIONAL_PLUGIN_CALLS(HOSTKIT_DECLARE_CALL)
#undef HOSTKIT_DECLARE_CALL
};

class Plugin {
public:
    // The loaded plug-in, or null with `*error` saying why not.
    static std::unique_ptr<Plugin> load(const std::string &path, std::string *error);
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    const PluginCalls &calls() const { return calls_; }

private:
    Plugin() = default;
    void *handle_ = nullptr; // from dlopen; closed with the Plugin
    PluginCalls calls_;
};

// A string from bmiCreateStrFromError or bmiCreateStrFromVerdict, released
// through the loaded plug-in's own bmiFreeStr on every path.  Empty until a
// call fills it (bmi::out).
using PluginString = bmi::Loaded<char>;

inline PluginString plugin_string(const PluginCalls &calls) { return PluginString(nullptr, {calls.bmiFreeStr}); }

// The text of a filled string; empty for none.
inline std::string text_of(const PluginString &text) { return text ? text.get() : ""; }

// The plug-in to load when --plugin is not given: the first of `places`
// that `exists`, each taken relative to the directory of `executable` and
// lexically normalised.  When none exists, the first place, so that the
// loader's complaint names where the installed plug-in belongs.  An empty
// `executable` (not known) gives `fallback` unchanged.
std::string find_default_plugin(const std::string &executable, const std::vector<std::string> &places,
                                const std::function<bool(const std::string &)> &exists, const std::string &fallback);

// The places bmicheck and bmimilter look in, relative to the directory
// they run from: where `cmake --install` puts the plug-in, then where the
// build tree has it beside them.  (bin/ and sbin/ lie equally deep under
// the prefix, so one relative place serves both.)
std::vector<std::string> default_plugin_places();

// find_default_plugin for the running program (/proc/self/exe), looking
// at the file system; the installed plug-in's absolute path when the
// program's own path cannot be read.
std::string default_plugin_path();

} // namespace hostkit
