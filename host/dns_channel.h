// dns_channel.h - one c-ares channel, owned for the look-ups of one call.
//
// The channel asks the DNS alone: no hosts file, no name service switch.
// Its servers are the machine's (resolv.conf, with its search domains)
// when no list is given; with a list ("192.0.2.53", "192.0.2.53:5353",
// "[2001:db8::53]:53", comma-separated) it asks those and reads no
// configuration file at all, so nothing of the machine's resolver is
// used.  wait_by runs the queries sent so far until every one has
// answered or the deadline passes, and cancels what is still open then:
// a look-up never outlasts its caller's budget.  The channel's sockets
// are c-ares's own and close with it.
#pragma once

#include <ares.h>

#include "mtahost.h"
#include "socket_deadline.h"

namespace mtahost {

class DnsChannel {
public:
    explicit DnsChannel(const char *servers) noexcept;
    ~DnsChannel();
    DnsChannel(const DnsChannel &) = delete;
    DnsChannel &operator=(const DnsChannel &) = delete;

    // ARES_SUCCESS when the channel can ask; otherwise why not (a server
    // list that cannot be read gives ARES_EBADSTR).
    int status() const { return status_; }

    // One query of `type` (ns_t_a, ns_t_aaaa, ns_t_srv) for `name`, with
    // the search domains of the configuration; `done` is called before
    // wait_by returns, with the answer or the failure.
    void search(const char *name, int type, ares_callback done, void *context) noexcept;
    // Runs the queries until all have answered or `by` has passed; those
    // still open then get ARES_ECANCELLED.
    void wait_by(const Deadline &by) noexcept;

private:
    ares_channel channel_ = nullptr;
    int status_ = ARES_ENOTINITIALIZED;
};

// The EAI_* value a caller of the layer sees for a c-ares status: a name
// without the record EAI_NONAME or EAI_NODATA, a server that did not
// answer in time EAI_AGAIN, anything else EAI_FAIL.
int eai_of_ares_status(int status);

} // namespace mtahost
