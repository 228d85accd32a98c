// resolver.cpp - name look-up and address parsing.
//
// zel_gethostbyname (IPv4 only) answers through getaddrinfo, which is safe on many
// threads, and keeps its answer in storage of the calling thread: the entry
// stays valid until that thread's next look-up, and look-ups on other
// threads never touch it.  An entry lists at most kMaxAddresses addresses
// and a name of at most kMaxName characters.
//
// A dotted IPv4 address is answered as it stands, without a query.  Any
// other text is looked up only when it has the form of a host name: labels
// of letters, digits and hyphens, 1..63 characters each, none starting or
// ending with a hyphen, joined by dots (one final dot allowed), at most 253
// characters in all, and a last label that is not all digits ("1.2.3.4.5"
// is a mistyped address, not a name).  Anything else ("-", "a..b",
// "127.0.0.1:783", "host_name", "[bad]", a whole options file) is refused
// with EAI_NONAME before any query, so such a text never leaves the
// machine.  Other failures report the getaddrinfo error number (EAI_*).
//
// zel_resolve_stream applies the same rule for any family: an IPv4 or IPv6
// literal is read as it stands (AI_NUMERICHOST), a text of host-name form
// is looked up for both families, anything else is refused unasked.  It
// keeps no state: the addresses go into the caller's array, in the
// resolver's order (so RFC 6724 sorting and gai.conf apply), each once.
// AI_ADDRCONFIG is left out on purpose: it ignores loopback addresses, so
// a machine with loopback alone (a test's own network namespace) would
// find no address even for "localhost"; an address of a family that the
// machine cannot reach costs the caller one failed connect, not a wrong
// answer.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "blanks.h"
#include "mtahost.h"
#include "name_form.h"
#include "socket_address.h"

namespace {

using mtahost::has_host_name_form;
using mtahost::same_host_address;

constexpr int kMaxAddresses = 32;
constexpr size_t kMaxName = 255;

struct HostEntry {
    hostent entry;
    char name[kMaxName + 1];
    char *aliases[1];
    in_addr addresses[kMaxAddresses];
    char *address_list[kMaxAddresses + 1];
};

thread_local HostEntry t_host_entry;

bool is_dotted_address(const char *text)
{
    in_addr ignored{};
    return inet_pton(AF_INET, text, &ignored) == 1;
}

// A literal IPv6 address, without brackets or a zone ("fe80::1%eth0").
bool is_ipv6_address(const char *text)
{
    in6_addr ignored{};
    return inet_pton(AF_INET6, text, &ignored) == 1;
}

// Owns a getaddrinfo answer.
struct AddressInfo {
    addrinfo *first = nullptr;
    ~AddressInfo()
    {
        if (first != nullptr)
            freeaddrinfo(first);
    }
};

hostent *fill_entry(const char *name, const addrinfo *answers)
{
    HostEntry &h = t_host_entry;
    std::memset(&h, 0, sizeof h);
    const char *shown = answers->ai_canonname != nullptr ? answers->ai_canonname : name;
    std::strncpy(h.name, shown, kMaxName);
    int count = 0;
    for (const addrinfo *a = answers; a != nullptr && count < kMaxAddresses; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in))
            continue;
        in_addr address = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
        bool seen = false;
        for (int i = 0; i < count; i++)
            seen = seen || h.addresses[i].s_addr == address.s_addr;
        if (!seen)
            h.addresses[count++] = address;
    }
    if (count == 0)
        return nullptr;
    for (int i = 0; i < count; i++)
        h.address_list[i] = reinterpret_cast<char *>(&h.addresses[i]);
    h.entry.h_name = h.name;
    h.entry.h_aliases = h.aliases;
    h.entry.h_addrtype = AF_INET;
    h.entry.h_length = sizeof(in_addr);
    h.entry.h_addr_list = h.address_list;
    return &h.entry;
}

// One answer as a stream address with `port` (network order); false for a
// family other than IPv4 and IPv6, or a short record.
bool to_stream_address(const addrinfo *answer, uint16_t port, sockaddr_storage *out)
{
    *out = sockaddr_storage{};
    if (answer->ai_family == AF_INET && answer->ai_addrlen >= sizeof(sockaddr_in)) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(out);
        std::memcpy(v4, answer->ai_addr, sizeof *v4);
        v4->sin_port = htons(port);
        return true;
    }
    if (answer->ai_family == AF_INET6 && answer->ai_addrlen >= sizeof(sockaddr_in6)) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
        std::memcpy(v6, answer->ai_addr, sizeof *v6);
        v6->sin6_port = htons(port);
        return true;
    }
    return false;
}

int fill_stream_addresses(const addrinfo *answers, uint16_t port, sockaddr_storage *addresses, int most)
{
    int count = 0;
    for (const addrinfo *a = answers; a != nullptr && count < most; a = a->ai_next) {
        sockaddr_storage candidate;
        if (!to_stream_address(a, port, &candidate))
            continue;
        bool seen = false;
        for (int i = 0; i < count && !seen; i++)
            seen = same_host_address(addresses[i], candidate);
        if (!seen)
            addresses[count++] = candidate;
    }
    return count;
}

} // namespace

extern "C" {

MTAHOST_API int zel_res_init(void)
{
    // getaddrinfo needs no set-up and is thread-safe; nothing can fail here.
    return 0;
}

MTAHOST_API struct hostent *zel_gethostbyname(const char *name, int *res_errno)
{
    int ignored = 0;
    int *error = res_errno != nullptr ? res_errno : &ignored;
    if (name == nullptr) {
        *error = EAI_NONAME;
        return nullptr;
    }
    const bool numeric = is_dotted_address(name);
    if (!numeric && !has_host_name_form(name)) {
        *error = EAI_NONAME;
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME | (numeric ? AI_NUMERICHOST : 0);
    AddressInfo answers;
    int status = getaddrinfo(name, nullptr, &hints, &answers.first);
    if (status != 0) {
        *error = status;
        return nullptr;
    }
    hostent *entry = fill_entry(name, answers.first);
    if (entry == nullptr)
        *error = EAI_NODATA;
    return entry;
}

MTAHOST_API int zel_resolve_stream(const char *name, uint16_t port, struct sockaddr_storage *addresses, int most,
                                   int *res_errno)
{
    int ignored = 0;
    int *error = res_errno != nullptr ? res_errno : &ignored;
    if (addresses == nullptr || most < 1) {
        *error = EAI_FAIL;
        return 0;
    }
    if (name == nullptr) {
        *error = EAI_NONAME;
        return 0;
    }
    const bool numeric = is_dotted_address(name) || is_ipv6_address(name);
    if (!numeric && !has_host_name_form(name)) {
        *error = EAI_NONAME;
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
    AddressInfo answers;
    const int status = getaddrinfo(name, nullptr, &hints, &answers.first);
    if (status != 0) {
        *error = status;
        return 0;
    }
    const int count = fill_stream_addresses(answers.first, port, addresses, most);
    if (count == 0)
        *error = EAI_NODATA;
    return count;
}

MTAHOST_API in_addr_t zel_inet_addr(const char *text)
{
    if (text == nullptr)
        return INADDR_NONE;
    const std::string_view address = mtahost::trimmed(text);
    char dotted[INET_ADDRSTRLEN];
    if (address.empty() || address.size() >= sizeof dotted)
        return INADDR_NONE;
    std::memcpy(dotted, address.data(), address.size());
    dotted[address.size()] = '\0';
    in_addr parsed{};
    if (inet_pton(AF_INET, dotted, &parsed) != 1)
        return INADDR_NONE;
    return parsed.s_addr;
}

} // extern "C"
