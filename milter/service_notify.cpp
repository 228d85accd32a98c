// service_notify.cpp - the notify messages of bmimilter's service.
#include "service_notify.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <utility>

namespace bmimilter {
namespace {

// A STATUS value is one line: a reason that spans lines (bmiInitSystem's
// text) is joined with blanks.
std::string one_line(std::string text)
{
    for (char &c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

void send(const std::string &state)
{
    // 0: the variable stays, so that every later message reaches the
    // manager too.
    sd_notify(0, state.c_str());
}

} // namespace

ServiceNotice::ServiceNotice(std::string socket_spec, std::string options_path)
    : socket_spec_(std::move(socket_spec)), options_path_(std::move(options_path))
{
}

void ServiceNotice::ready() const
{
    // MAINPID: the process that serves, as systemd may have started a
    // shell or a wrapper first.
    send("READY=1\nMAINPID=" + std::to_string(getpid()) + "\nSTATUS=" + serving_status());
}

void ServiceNotice::reloading() const { send("RELOADING=1\nSTATUS=" + reloading_status()); }

void ServiceNotice::reloaded()
{
    reloads_++;
    send("READY=1\nSTATUS=" + reloaded_status());
}

void ServiceNotice::reload_refused(const std::string &reason)
{
    reloads_++;
    send("READY=1\nSTATUS=" + refused_status(reason));
}

void ServiceNotice::stopping(long messages_in_flight) const
{
    send("STOPPING=1\nSTATUS=" + stopping_status(messages_in_flight));
}

std::string ServiceNotice::serving_status() const
{
    return "Listening on " + socket_spec_ + ", options from " + options_path_;
}

std::string ServiceNotice::reloading_status() const { return "Reloading " + options_path_; }

std::string ServiceNotice::reloaded_status() const
{
    return serving_status() + "; reload " + std::to_string(reloads_) + " took " + options_path_;
}

std::string ServiceNotice::refused_status(const std::string &reason) const
{
    return serving_status() + "; reload " + std::to_string(reloads_) + " refused " + options_path_ + " (" +
           one_line(reason) + "), the options before it serve";
}

std::string ServiceNotice::stopping_status(long messages_in_flight)
{
    return "Stopping, " + std::to_string(messages_in_flight) + " messages in flight";
}

} // namespace bmimilter
