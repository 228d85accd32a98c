// service_notify.h - what bmimilter tells the service manager that started
// it (systemd's notify protocol, through libsystemd's sd_notify).
//
// A unit of Type=notify counts bmimilter as started only at READY=1, which
// comes once the socket listens, so `systemctl start` and `restart` return
// when a mail server can connect.  A reload is bracketed by RELOADING=1
// and READY=1, and a stop announced by STOPPING=1.  Each message carries a
// STATUS line for `systemctl status`; after a reload it names the reload by
// its number and says whether the file was taken or refused, so that a
// reload's waiter (service/bmimilter-reload) can tell this reload's outcome
// from the one before.
//
// Without NOTIFY_SOCKET in the environment (started by hand, or by another
// manager) every call does nothing.  A message that cannot be sent is not
// an error of the milter's: the manager's own time-out then says so.
#pragma once

#include <string>

namespace bmimilter {

class ServiceNotice {
public:
    // `socket_spec` is what the milter listens on, `options_path` the
    // options file it serves.
    ServiceNotice(std::string socket_spec, std::string options_path);

    void ready() const;
    void reloading() const;
    // The outcome of the SIGHUP just handled: taken, or refused with the
    // reason (the old system keeps serving).
    void reloaded();
    void reload_refused(const std::string &reason);
    void stopping(long messages_in_flight) const;

    // The STATUS texts the calls send.
    std::string serving_status() const;
    std::string reloading_status() const;
    std::string reloaded_status() const;
    std::string refused_status(const std::string &reason) const;
    static std::string stopping_status(long messages_in_flight);

private:
    std::string socket_spec_;
    std::string options_path_;
    unsigned reloads_ = 0;
};

} // namespace bmimilter
