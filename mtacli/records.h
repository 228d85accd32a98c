// records.h - the full system and message records behind the opaque
// handles of the public header.  Shared by the plug-in's modules and its
// tests; the host never sees these layouts.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "bmi_spamassassin.h"
#include "counters.h"
#include "in_flight_slots.h"
#include "recipient_user_form.h"
#include "mtahost.h"
#include "settings.h"

namespace mtacli {
struct UserMap;
struct PoolRefresh;
} // namespace mtacli

// The most addresses a pool holds, every address of every entry together.
inline constexpr int kMostDaemons = 32;

// One daemon of the pool: where to connect, how to name it in the log and,
// through SOCKS, to the SOCKS server.
struct DaemonAddress {
    sockaddr_storage address; // port set, network byte order
    socklen_t length;
    int family;      // AF_INET, AF_INET6 or AF_UNIX
    int entry;       // which entry of HOST it comes from, counted from 1
    vstring name;    // the host text handed to SOCKS, NUL-terminated
    char shown[128]; // "192.0.2.7:783", "[::1]:783", "/run/spamd.sock"
    // Until when every message skips it, since a connect to it failed (or
    // since one message took the probe of a mark that was due; pool.h):
    // milliseconds on the monotonic clock, 0 for not marked.  Mutable and
    // touched only through std::atomic_ref, like next_daemon.
    mutable int64_t down_until_ms;
    // From an SRV record (daemon_set.h): the lower priority is tried
    // first, and within one priority the weight is the daemon's share of
    // the messages.  0 and 0 for every other entry.
    uint16_t priority;
    uint16_t weight;
    // Its row of the system's counters (counters.h), found by its shown
    // name, so that a daemon keeps its row when the DNS brings a new set;
    // -1 when every row is taken by others.
    int32_t counter_row;
    // Its MAX_IN_FLIGHT slot (in_flight_slots.h), found the same way; -1
    // when none was free.
    int32_t in_flight_slot;
};

// The system context: read once from the options file by bmiInitSystem,
// read-only afterwards and shared by every message of the system.
struct BmiSystem {
    option *options;        // the parsed options file; released with the record
    vstring daemon;         // HOST as configured, NUL-terminated; brackets blanked
    vstring field;          // verdict prefix: empty, or ending in ": "
    vstring verdict;        // VERDICT destination text, NUL-terminated
    vstring socks_host;     // empty: connect directly; NUL-terminated
    vstring socks_password; // NUL-terminated
    vstring socks_username; // NUL-terminated
    vstring username;       // used by length only, no terminator
    int32_t socks_port;
    uint16_t daemon_port; // PORT, network byte order: the port of every entry without its own
    int32_t debug;
    int32_t timeout;   // seconds for the request and the whole answer; 0 or less: no bound
    boolean use_check; // exactly 0 or 1
    int32_t mode;
    int32_t message_buffer_size;

    // The daemons HOST names (pool.h): one for a single name or IPv4
    // address, every address of every entry for a list.
    int32_t pool_size;
    DaemonAddress pool[kMostDaemons];
    // HOST is a list (host_list.h): the log names the daemon of each
    // connect and says when a message fails over.
    boolean host_list;
    int32_t host_retry;      // seconds a host whose connect failed is skipped; 0 never
    int32_t connect_timeout; // seconds for the whole connect; 0 or less: no bound
    // The one mutable part of a system, shared by its messages on every
    // thread, touched only through std::atomic_ref: which host the next
    // message starts at.
    mutable uint32_t next_daemon;
    boolean envelope; // ENVELOPE: exactly 0 or 1
    // HALF_CLOSE, exactly 0 or 1: 1 shuts the sending direction after the
    // request; 0 leaves it open and waits after the answer for the daemon
    // to close first, so that the TIME_WAIT is the daemon's.
    boolean half_close;
    // TLS=1 (exactly 0 or 1): every direct connect makes a TLS handshake
    // with `tls_context`, made at start-up and shared by the messages of
    // every thread (it holds the session cache); null with TLS=0.
    boolean tls;
    vstring tls_ca_file;     // NUL-terminated; empty: the system's trust store
    vstring tls_server_name; // NUL-terminated; empty: each entry's own name
    vstring tls_cert_file;   // NUL-terminated
    vstring tls_key_file;    // NUL-terminated
    zel_tls_context *tls_context;
    // Preferences per recipient (recipient_user.h, user_map.h): the form of
    // USER_BY_RECIPIENT ("" for none), USER_MAP_FILE, both NUL-terminated,
    // the map read from that file (null without one; released with the
    // record) and MAX_USER_GROUPS.
    vstring user_by_recipient;
    mtacli::RecipientUserForm user_form; // USER_BY_RECIPIENT read once, at the start
    vstring user_map_file;
    mtacli::UserMap *user_map;
    int32_t max_user_groups;
    // HOST_REFRESH (exactly 0 or 1) and DNS_SERVER (NUL-terminated; empty:
    // the machine's resolver configuration).  With an SRV entry in HOST, or
    // with HOST_REFRESH=1 and a name, the daemons are looked up again as
    // their records expire (pool_refresh.h): `refresh` holds the sets the
    // messages read then, and `pool` above only the set of the start.
    // Null otherwise; released with the record.
    boolean host_refresh;
    vstring dns_server;
    mtacli::PoolRefresh *refresh;
    // MAX_IN_FLIGHT (0: no bound) and IN_FLIGHT_WAIT (milliseconds a
    // message waits for a slot, within CONNECT_TIMEOUT; in_flight.h).
    int32_t max_in_flight;
    int32_t in_flight_wait;
    // The requests each daemon has open under it: mutable like the marks.
    mutable mtacli::InFlightSlots in_flight;
    // What its messages count (counters.h): mutable like the marks, and
    // touched only through std::atomic_ref.
    mutable mtacli::SystemCounters counters;
};

// kReservedBytes (settings.h): the bytes at the end of every message
// buffer held back so that bmiEndBody can end a cut message with CR LF; no
// buffer is ever smaller.

namespace mtacli {
struct Envelope;
}

// One message on its way through the plug-in; also its verdict.  The
// record and its buffer are one allocation: `buffer` points just past the
// record.
struct BmiMessage {
    BmiSystem *system;
    int32_t length;    // bytes held in buffer
    int32_t available; // free room, not counting the two reserved bytes
    vstring verdict;   // the verdict line, NUL-terminated at length
    BmiRecipient *recipients;
    // The connection to the daemon, -1 when none is open: a stream socket,
    // TCP, or a local one for a HOST that is a path.  The name is the one
    // the interface gives it (read_status takes the same socket as
    // `tcp_sd`); it is not a promise of TCP.
    int32_t tcp_sd;
    zel_tls *tls;          // the TLS connection over tcp_sd, or null (connection.h owns both)
    char *buffer;          // message_buffer_size bytes
    vstring error_message; // text of the last failure, not terminated
    // TIMEOUT from the end of the connect: bmiEndBody sends the request by
    // it and bmiEndMessage reads the whole answer by it (time_budget.h).
    // 0 until bmiEndBody has connected.
    zel_deadline answer_by;
    bool reserve_used; // bmiEndBody has added the two reserved bytes
    // ENVELOPE=1: the envelope lines (envelope.h), in the same allocation
    // after the buffer; null otherwise.
    mtacli::Envelope *envelope;

    // Preferences per recipient (user_groups.h).  A message has a verdict
    // per group of recipients that share a spamd user: the first is the
    // message itself, each further one a record of this type without a
    // buffer (system, verdict, recipients, the connection fields, user and
    // the link are all it uses), made by bmiEndBody in one allocation that
    // the message owns.
    vstring user;                   // the group's spamd user, NUL-terminated; "" for no User line
    bool user_chosen;               // bmiSetMessageUser named `user`: no mapping is asked
    bool body_ended;                // bmiEndBody has come: the groups are made once, the user stays
    BmiMessage *next_verdict;       // the next group's verdict; null after the last
    BmiMessage *more_verdicts;      // the one allocation of the further verdicts (the message's alone); null for none
    mtacli::CountedRequest counted; // the request open for the counters (counters.h)
};
