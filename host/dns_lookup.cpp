// dns_lookup.cpp - names and SRV records looked up in the DNS, with the
// time their answers may be kept.
//
// zel_dns_resolve_stream_by asks for the A and the AAAA records of a name
// side by side, zel_dns_resolve_srv_by for the SRV records of a service
// name and then, side by side, for the addresses of every target; each
// call ends by its deadline, whatever the servers do.  Every answer is
// read by c-ares's own parsers.  The time to live reported is the
// shortest of the address records used: c-ares 1.18 does not hand out the
// TTL of an SRV record, so an SRV set is kept as long as its targets'
// addresses are, and kTtlAfterAFailure at most when a name went
// unanswered.  SRV targets are asked as the absolute names they are, and
// the best priorities are followed first.  Nothing is kept between calls: each call makes its own
// channel, so a change of resolv.conf is seen by the next call.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "dns_channel.h"
#include "mtahost.h"
#include "name_form.h"
#include "socket_address.h"
#include "socket_deadline.h"

namespace {

using mtahost::DnsChannel;
using mtahost::same_host_address;

constexpr int kMostRecords = 32;     // of each type, for one name
constexpr int kMostSrvTargets = 32;  // SRV records followed, the best priorities first
constexpr int kMostSrvRecords = 256; // SRV records of an answer looked at
constexpr size_t kMostTargetName = 255;
// The time to live reported when some name of the answer was not
// answered for now (a time-out, a server failure): the daemons it would
// have given are asked for again soon, not after the others' TTL.
constexpr uint32_t kTtlAfterAFailure = 5;

// The records of one type (A or AAAA) for one name, as c-ares parsed them.
template <typename Record> struct FamilyAnswers {
    Record records[kMostRecords];
    int count = 0;
    int status = ARES_ENOTINITIALIZED;
};

// The A and AAAA answers for one name.
struct AddressAnswers {
    FamilyAnswers<ares_addrttl> v4;
    FamilyAnswers<ares_addr6ttl> v6;
};

template <typename Record> using ReplyParser = int (*)(const unsigned char *, int, hostent **, Record *, int *);

// One callback for either family: the parser is all that differs.  A reply
// that does not parse counts as no records, with the parser's status.
template <typename Record, ReplyParser<Record> parse>
void family_answered(void *context, int status, int, unsigned char *answer, int length)
{
    auto &family = *static_cast<FamilyAnswers<Record> *>(context);
    family.status = status;
    if (status != ARES_SUCCESS)
        return;
    family.count = kMostRecords;
    family.status = parse(answer, length, nullptr, family.records, &family.count);
    if (family.status != ARES_SUCCESS)
        family.count = 0;
}

void ask_addresses(DnsChannel &channel, const char *name, AddressAnswers &answers)
{
    channel.search(name, ns_t_a, family_answered<ares_addrttl, ares_parse_a_reply>, &answers.v4);
    channel.search(name, ns_t_aaaa, family_answered<ares_addr6ttl, ares_parse_aaaa_reply>, &answers.v6);
}

// Whether a family went unanswered for now (no answer, a server failure)
// rather than having no records.
bool unanswered(int status) { return status != ARES_SUCCESS && mtahost::eai_of_ares_status(status) == EAI_AGAIN; }

bool partly_unanswered(const AddressAnswers &answers)
{
    return unanswered(answers.v4.status) || unanswered(answers.v6.status);
}

// The failure to report when neither family gave an address: the more
// telling of the two (a server that did not answer over a name without
// the record).
int failure_of(const AddressAnswers &answers)
{
    for (const int status : {answers.v4.status, answers.v6.status})
        if (status != ARES_SUCCESS && status != ARES_ENODATA && status != ARES_ENOTFOUND)
            return status;
    return answers.v4.status != ARES_SUCCESS ? answers.v4.status : answers.v6.status;
}

// Appends what `answers` holds to `out` (at most `most` in all), IPv4
// first, each address once; lowers *ttl to the shortest TTL used.
class DaemonList {
public:
    DaemonList(zel_dns_daemon *out, int most) : out_(out), most_(most) {}

    void add(const AddressAnswers &answers, const char *target, uint16_t port, uint16_t priority, uint16_t weight)
    {
        for (int i = 0; i < answers.v4.count; i++) {
            sockaddr_storage address{};
            auto &v4 = reinterpret_cast<sockaddr_in &>(address);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            v4.sin_addr = answers.v4.records[i].ipaddr;
            put(address, answers.v4.records[i].ttl, target, priority, weight);
        }
        for (int i = 0; i < answers.v6.count; i++) {
            sockaddr_storage address{};
            auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port);
            std::memcpy(&v6.sin6_addr, &answers.v6.records[i].ip6addr, sizeof v6.sin6_addr);
            put(address, answers.v6.records[i].ttl, target, priority, weight);
        }
    }

    int count() const { return count_; }
    uint32_t ttl() const { return ttl_; }

private:
    void put(const sockaddr_storage &address, int ttl, const char *target, uint16_t priority, uint16_t weight)
    {
        if (count_ >= most_)
            return;
        for (int i = 0; i < count_; i++)
            if (same_host_address(out_[i].address, address) &&
                reinterpret_cast<const sockaddr_in &>(out_[i].address).sin_port ==
                    reinterpret_cast<const sockaddr_in &>(address).sin_port)
                return;
        zel_dns_daemon &daemon = out_[count_++];
        daemon = zel_dns_daemon{};
        daemon.address = address;
        daemon.priority = priority;
        daemon.weight = weight;
        std::strncpy(daemon.target, target, sizeof daemon.target - 1);
        ttl_ = std::min(ttl_, static_cast<uint32_t>(std::max(ttl, 0)));
    }

    zel_dns_daemon *out_;
    int most_;
    int count_ = 0;
    uint32_t ttl_ = UINT32_MAX;
};

// The SRV records of a service name, copied out of c-ares's list.
struct SrvTarget {
    char name[kMostTargetName + 1];
    // The name with its root dot: a target is an absolute name, never one
    // to try under resolv.conf's search domains.
    char absolute[kMostTargetName + 2];
    uint16_t port;
    uint16_t priority;
    uint16_t weight;
    AddressAnswers answers;
};

struct SrvAnswers {
    int status = ARES_ENOTINITIALIZED;
    int count = 0;
    SrvTarget targets[kMostSrvTargets];
};

void srv_answered(void *context, int status, int, unsigned char *answer, int length)
{
    auto &answers = *static_cast<SrvAnswers *>(context);
    answers.status = status;
    if (status != ARES_SUCCESS)
        return;
    ares_srv_reply *records = nullptr;
    answers.status = ares_parse_srv_reply(answer, length, &records);
    if (answers.status != ARES_SUCCESS)
        return;
    // The records that name a target, in the order of their priorities
    // (an insertion sort, stable, so the server's order stays within one),
    // so that the best are the ones kept when there are more than fit.
    const ares_srv_reply *usable[kMostSrvRecords];
    int found = 0;
    for (const ares_srv_reply *r = records; r != nullptr && found < kMostSrvRecords; r = r->next) {
        // "." is the service saying it is not offered at this name.
        if (r->host == nullptr || r->host[0] == '\0' || std::strcmp(r->host, ".") == 0 ||
            std::strlen(r->host) > kMostTargetName)
            continue;
        int at = found++;
        for (; at > 0 && usable[at - 1]->priority > r->priority; at--)
            usable[at] = usable[at - 1];
        usable[at] = r;
    }
    for (int i = 0; i < found && answers.count < kMostSrvTargets; i++) {
        const ares_srv_reply &r = *usable[i];
        SrvTarget &target = answers.targets[answers.count++];
        std::strcpy(target.name, r.host);
        const std::size_t length = std::strlen(target.name);
        std::memcpy(target.absolute, target.name, length);
        target.absolute[length] = '.';
        target.absolute[length + 1] = '\0';
        if (length > 0 && target.name[length - 1] == '.')
            target.absolute[length] = '\0';
        target.port = r.port;
        target.priority = r.priority;
        target.weight = r.weight;
    }
    ares_free_data(records);
    if (answers.count == 0)
        answers.status = ARES_ENODATA;
}

// The checks every call makes before asking: 0, or the EAI_* value.
int refused(const zel_dns_daemon *daemons, int most, const char *name, bool service)
{
    if (daemons == nullptr || most < 1)
        return EAI_FAIL;
    if (name == nullptr)
        return EAI_NONAME;
    const bool form = service ? mtahost::has_service_name_form(name) : mtahost::has_host_name_form(name);
    return form ? 0 : EAI_NONAME;
}

// A call's record of answers, on the heap (it runs to kilobytes), once its
// arguments pass `refused`; null with *error set when they do not or when
// there is no memory.
template <typename Answers> std::unique_ptr<Answers> answers_for(const zel_dns_daemon *daemons, int most,
                                                                 const char *name, bool service, int *error)
{
    if ((*error = refused(daemons, most, name, service)) != 0)
        return nullptr;
    std::unique_ptr<Answers> answers(new (std::nothrow) Answers);
    if (!answers)
        *error = EAI_MEMORY;
    return answers;
}

// `partly_failed`: some name went unanswered for now, so the answer is
// kept kTtlAfterAFailure at most.
int finish(const DaemonList &list, int failure, bool partly_failed, uint32_t *ttl, int *error)
{
    if (list.count() == 0) {
        *error = mtahost::eai_of_ares_status(failure);
        if (*error == 0)
            *error = EAI_NODATA;
        return 0;
    }
    if (ttl != nullptr)
        *ttl = partly_failed ? std::min(list.ttl(), kTtlAfterAFailure) : list.ttl();
    return list.count();
}

} // namespace

extern "C" {

MTAHOST_API int zel_dns_servers_valid(const char *servers)
{
    if (servers == nullptr || servers[0] == '\0')
        return 1;
    const DnsChannel channel(servers);
    return channel.status() == ARES_SUCCESS ? 1 : 0;
}

MTAHOST_API int zel_dns_resolve_stream_by(const char *servers, const char *name, uint16_t port,
                                          struct zel_dns_daemon *daemons, int most, uint32_t *ttl,
                                          zel_deadline deadline, int *res_errno)
{
    int ignored = 0;
    int *error = res_errno != nullptr ? res_errno : &ignored;
    const std::unique_ptr<AddressAnswers> answers = answers_for<AddressAnswers>(daemons, most, name, false, error);
    if (!answers)
        return 0;
    DnsChannel channel(servers);
    ask_addresses(channel, name, *answers);
    channel.wait_by(mtahost::Deadline::from_nanoseconds(deadline));
    DaemonList list(daemons, most);
    list.add(*answers, name, port, 0, 0);
    return finish(list, failure_of(*answers), partly_unanswered(*answers), ttl, error);
}

MTAHOST_API int zel_dns_resolve_srv_by(const char *servers, const char *name, struct zel_dns_daemon *daemons, int most,
                                       uint32_t *ttl, zel_deadline deadline, int *res_errno)
{
    int ignored = 0;
    int *error = res_errno != nullptr ? res_errno : &ignored;
    const std::unique_ptr<SrvAnswers> answers = answers_for<SrvAnswers>(daemons, most, name, true, error);
    if (!answers)
        return 0;
    const mtahost::Deadline by = mtahost::Deadline::from_nanoseconds(deadline);
    DnsChannel channel(servers);
    channel.search(name, ns_t_srv, srv_answered, answers.get());
    channel.wait_by(by);
    if (answers->status != ARES_SUCCESS) {
        *error = mtahost::eai_of_ares_status(answers->status);
        return 0;
    }
    for (int i = 0; i < answers->count; i++)
        ask_addresses(channel, answers->targets[i].absolute, answers->targets[i].answers);
    channel.wait_by(by);
    DaemonList list(daemons, most);
    int failure = ARES_ENODATA;
    bool partly_failed = false;
    for (int i = 0; i < answers->count; i++) {
        const SrvTarget &target = answers->targets[i];
        list.add(target.answers, target.name, target.port, target.priority, target.weight);
        // A target that went unanswered says more than one without records,
        // whichever came last.
        if (failure == ARES_ENODATA || failure == ARES_ENOTFOUND)
            failure = failure_of(target.answers);
        partly_failed = partly_failed || partly_unanswered(target.answers);
    }
    return finish(list, failure, partly_failed, ttl, error);
}

} // extern "C"
