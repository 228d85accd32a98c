// libmilter_sigwait.cpp - bmimilter's sigwait(), which libmilter's signal
// thread calls in place of the C library's (see stop_request.h).
//
// A function the executable defines comes first in the dynamic linker's
// search, so libmilter's call binds here.  Only that thread waits for
// SIGTERM, SIGHUP and SIGINT together; any other caller gets the C
// library's sigwait().  Linked into the bmimilter executable alone.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>

#include "stop_request.h"

extern "C" int sigwait(const sigset_t *__restrict set, int *__restrict signal_number)
{
    if (bmimilter::holds_every_stop_signal(set)) {
        *signal_number = bmimilter::hold_libmilter_signal_thread();
        return 0;
    }
    using Sigwait = int (*)(const sigset_t *, int *);
    static const Sigwait next = reinterpret_cast<Sigwait>(dlsym(RTLD_NEXT, "sigwait"));
    return next != nullptr ? next(set, signal_number) : EINVAL;
}
