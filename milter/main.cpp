// main.cpp - bmimilter: the plug-in inside a mail server that speaks the
// milter protocol (Postfix, Sendmail).
//
// Start-up happens in the foreground, so every mistake reaches the
// terminal with its exit status: the command line, the options file and
// its FIELD, loading the plug-in, bmiInitSystem, and opening the socket.
// The pid file is locked and a local socket looked at before anything
// else, so that a second bmimilter stops there and touches nothing of the
// first.  Only once the socket listens does bmimilter become a daemon
// (unless --foreground), write its pid, change to --user and serve.
// SIGHUP starts a new system from the options file and swaps it in; a
// file that does not start leaves the running one in place.  SIGTERM and
// SIGINT stop it: new messages are then refused with a temporary failure,
// the ones past DATA may finish for --stop-wait seconds, and only then
// does libmilter's loop end.
#include <libmilter/mfapi.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon.h"
#include "header_text.h"
#include "listener_nodelay.h"
#include "listener_wake.h"
#include "local_socket.h"
#include "metrics_options.h"
#include "metrics_service.h"
#include "milter_callbacks.h"
#include "milter_log.h"
#include "milter_options.h"
#include "pid_file.h"
#include "plugin_loader.h"
#include "plugin_start.h"
#include "served_system.h"
#include "service_identity.h"
#include "service_notify.h"
#include "stop_request.h"
#include "transaction_user.h"

// LeakSanitizer's check, present only in a sanitized build.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace {

using namespace bmimilter;

constexpr int kExitStopped = 0;
constexpr int kExitUnfinished = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSetupFailed = 3;

// How often, and for how long, a stop wakes libmilter's listener: past
// that, the listener's own five-second wait ends the loop.
constexpr auto kWakeEvery = std::chrono::milliseconds(100);
constexpr int kWakeRounds = 50;
// A start-up that fails ends bmimilter with the kit's statuses.
static_assert(kExitUsage == hostkit::kExitStartUsage && kExitSetupFailed == hostkit::kExitStartFailed);

int fail(int status, const std::string &why)
{
    log_line(LogLevel::error, why);
    return status;
}

// libmilter makes the socket and leaves the errno of the call that failed
// (bind, listen, socket), which says what an operator must change: another
// program on the port, a directory bmimilter may not write, no such
// address.  `*reason` is ": " and that text, or empty when there is none.
bool open_listening_socket(std::string *reason)
{
    errno = 0;
    if (smfi_opensocket(true) == MI_SUCCESS)
        return true;
    const int error = errno;
    *reason = error != 0 ? std::string(": ") + std::strerror(error) : std::string();
    return false;
}

// A local socket file is removed at stop, or a log line says why not (a
// directory the serving user may not write).
void remove_socket_file(LocalSocketFile &socket_file)
{
    std::string error;
    socket_file.remove(&error);
    if (!error.empty())
        log_line(LogLevel::error, error);
}

// A warning when --defer-other-users meets a system that maps no
// recipients.  The option is taken all the same: a reload may bring the
// mapping in, or take it away.
void note_idle_deferral(const MilterOptions &options, const ServedSystem &served, const std::string &when)
{
    const std::string note = idle_deferral_note(options.defer_other_users, served.calls(), served.system());
    if (!note.empty())
        log_line(LogLevel::warning, when + note);
}

// SIGHUP: a new system from the options file as it is now, swapped in for
// the messages that start from here on.
bool reload(SystemSlot &systems, const MilterOptions &options, ServiceNotice &notice)
{
    const std::string &options_path = options.options_path;
    notice.reloading();
    std::string error;
    std::shared_ptr<const ServedSystem> next = restart_served_system(*systems.current(), options_path, &error);
    if (!next) {
        log_line(LogLevel::error,
                 "SIGHUP: the options file " + options_path + " does not start, so the running system stays: " + error);
        notice.reload_refused(error);
        return false;
    }
    note_idle_deferral(options, *next, "SIGHUP: ");
    systems.replace(std::move(next));
    log_line(LogLevel::info,
             "SIGHUP: started a new system from " + options_path + "; messages in flight finish on the one before");
    notice.reloaded();
    return true;
}

int serve(const MilterOptions &options)
{
    std::string error;
    const std::optional<ServiceIdentity> identity = resolve_service_identity(options, &error);
    if (!identity)
        return fail(kExitUsage, error);
    PidFile pid_file;
    if (!options.pid_file.empty() && !pid_file.lock(options.pid_file, &error))
        return fail(kExitSetupFailed, error);
    const std::optional<std::string> socket_path = local_socket_path(options.socket_spec);
    if (socket_path && !local_socket_is_free(*socket_path, &error))
        return fail(kExitSetupFailed, "cannot listen on " + options.socket_spec + ": " + error);

    // Kept until the process ends once the callbacks hold it: a
    // connection's thread may still be closing after smfi_main returns.
    // Only its system is ever swapped.  A start that fails before then
    // frees it.
    auto owned = std::make_unique<MilterSetup>(options);
    MilterSetup *setup = owned.get();
    setup->local_socket = socket_path.has_value();
    auto first = std::make_shared<ServedSystem>();
    if (!read_served_fields(options.options_path, first.get(), &error))
        return fail(kExitUsage, error);

    {
        hostkit::PluginStart start(options.log_path, options.plugin_path, options.options_path, "bmimilter");
        if (!start.started())
            return fail(start.exit_status(), start.failure());
        first->plugin = start.shared_plugin();
        first->session = start.take_system();
    }
    // The debug log is set up (--log's file, or standard error): from here
    // on its lines are read for the daemons each message tried, and with
    // --log bmimilter's own lines go to that file too.
    watch_debug_log();
    if (!options.log_path.empty())
        copy_lines_to_debug_log();
    setup->systems.replace(std::move(first));

    smfiDesc description = milter_description(owned.release());
    if (smfi_setconn(const_cast<char *>(options.socket_spec.c_str())) != MI_SUCCESS ||
        smfi_register(description) != MI_SUCCESS)
        return fail(kExitSetupFailed, "the milter library refused the socket " + options.socket_spec);
    if (!open_listening_socket(&error))
        return fail(kExitSetupFailed, "cannot listen on " + options.socket_spec + error);
    disable_nagle_on_tcp_listeners();
    ListenerWake listener_wake;
    // The socket is made the serving user's, so that it can be removed
    // and its mode changed by the owner it is left with.
    LocalSocketFile socket_file;
    if (socket_path && !socket_file.claim(*socket_path, options.socket_mode, identity->uid,
                                          identity->socket_gid ? identity->socket_gid : identity->gid, &error))
        return fail(kExitSetupFailed, error);

    if (error = metrics_usage_error(options); !error.empty())
        return fail(kExitUsage, error);
    MetricsService metrics; // its socket before the fork and the change of user, its thread after
    if (!metrics.listen(options.metrics_address, options.metrics_token_file, &error))
        return fail(kExitSetupFailed, error);
    DaemonStart daemon;
    if (!options.foreground && !daemon.become_daemon(&error))
        return fail(kExitSetupFailed, error);
    if ((!options.pid_file.empty() && !pid_file.write(&error)) || !drop_privileges(*identity, &error)) {
        daemon.report(kExitSetupFailed);
        return fail(kExitSetupFailed, error);
    }
    StopRequest stop;
    if (!stop.ready()) {
        daemon.report(kExitSetupFailed);
        return fail(kExitSetupFailed, "cannot set up the stop signals");
    }
    if (!metrics.serve(*setup, &error)) {
        daemon.report(kExitSetupFailed);
        return fail(kExitSetupFailed, error);
    }
    if (!options.foreground) {
        log_to_syslog();
        if (options.log_path.empty())
            route_debug_log_here();
        DaemonStart::detach_standard_streams();
        daemon.report(kExitStopped);
    }
    log_line(LogLevel::info, "listening on " + options.socket_spec + " with " + options.plugin_path + "; on spam " +
                                 spam_action_name(options.on_spam) + ", on error " +
                                 error_policy_name(options.on_error));
    note_idle_deferral(options, *setup->systems.current(), "");
    // Only now may a service manager count the milter as started: the
    // socket listens, with its owner and mode, and so does --metrics'.
    ServiceNotice notice(options.socket_spec, options.options_path);
    notice.ready();

    std::atomic<int> served{MI_SUCCESS};
    std::promise<void> loop_end;
    std::future<void> loop_ended = loop_end.get_future();
    // libmilter's loop on a thread of its own, so that the stop signals
    // reach the main thread alone (see stop_request.h).
    std::thread loop = start_without_stop_signals([&stop, &served, &loop_end] {
        served = smfi_main();
        loop_end.set_value();
        stop.loop_returned();
    });

    MainEvent event = stop.wait();
    for (; event == MainEvent::reload; event = stop.wait())
        setup->figures.reloaded(reload(setup->systems, options, notice));
    setup->gate.close();
    notice.stopping(setup->gate.in_flight());
    if (event == MainEvent::loop_stopped)
        log_line(LogLevel::error, "the milter library stopped serving by itself");
    log_line(LogLevel::info, "stopping: " + std::to_string(setup->gate.in_flight()) + " messages in flight");
    // libmilter serves the connections until it is let stop, so the messages
    // in flight can finish; once its loop has returned by itself, nothing
    // serves them any more.
    const auto wait =
        event == MainEvent::stop ? std::chrono::seconds(options.stop_wait_seconds) : std::chrono::seconds(0);
    const bool finished = setup->gate.wait_until_empty(wait);
    // libmilter's held signal thread stops the milter as it would on
    // SIGTERM; the listener is woken until its loop has ended.
    release_libmilter_stop();
    for (int round = 0; round < kWakeRounds; round++) {
        listener_wake.wake();
        if (loop_ended.wait_for(kWakeEvery) == std::future_status::ready)
            break;
    }
    if (!finished) {
        // The system stays: threads still use it.  The process ends under them.
        log_line(LogLevel::error, std::to_string(setup->gate.in_flight()) + " messages did not finish within " +
                                      std::to_string(wait.count()) + " seconds");
        remove_socket_file(socket_file);
        std::fflush(nullptr);
        std::_Exit(kExitUnfinished);
    }
    loop.join();
    remove_socket_file(socket_file);
    // The system is freed here unless a session that never got past DATA
    // still holds it; the process then ends under that session.
    setup->systems.replace(nullptr);
    log_line(LogLevel::info, "stopped");
    return served == MI_SUCCESS ? kExitStopped : kExitSetupFailed;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string default_plugin = hostkit::default_plugin_path();
    bmimilter::ParsedMilterCommandLine parsed =
        bmimilter::parse_milter_command_line(std::vector<std::string>(argv + 1, argv + argc), default_plugin);
    if (parsed.options.help) {
        std::fputs(bmimilter::milter_help_text(default_plugin).c_str(), stdout);
        return 0;
    }
    if (!parsed.error.empty())
        return fail(kExitUsage, parsed.error);
    int status = kExitSetupFailed;
    try {
        status = serve(parsed.options);
    } catch (const std::exception &exception) {
        status = fail(kExitSetupFailed, std::string("cannot start: ") + exception.what());
    }
    // libmilter leaves its threads detached (the signal thread, the
    // workers), and some may still be on their way out: the exit handlers,
    // which destroy libmilter's mutexes, must not run under them.
    // Everything of bmimilter's own is freed by now.
    std::fflush(nullptr);
    if (__lsan_do_leak_check != nullptr)
        __lsan_do_leak_check(); // under AddressSanitizer, which checks at exit otherwise
    std::_Exit(status);
}
