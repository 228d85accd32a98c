/*
 * mtahost.h - the runtime layer that a mail server offers its plug-ins.
 *
 * This library stands in for the runtime of a real mail transfer agent:
 * bounded strings and list nodes, the options-file reader, the debug log,
 * stream sockets (IPv4, IPv6 and local) whose every wait is bounded by a
 * per-socket time-out,
 * a SOCKS5 client, a TLS client and a thread-safe resolver.  It knows nothing of mail
 * or of any particular plug-in.
 *
 * Conventions
 *  - Strings are `vstring` records: a length and a body that is not
 *    terminated.  Every operation here cuts what does not fit and leaves
 *    room for a NUL at index `length`, so a `vstring` holds at most
 *    VSTRING_MAX characters and a `bigvstring` at most BIGVSTRING_MAX.
 *  - Every call is safe to make from several threads at once unless its
 *    comment says otherwise; the debug log never interleaves lines.
 *  - Socket calls return -1 with errno set on failure.  A time-out shows
 *    as EAGAIN from a receive or send and ETIMEDOUT from a connect.
 *  - Nothing here raises a signal, calls exit or lets an exception out.
 *
 * The header compiles as C.
 */
#ifndef MTAHOST_H
#define MTAHOST_H

#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#if defined(MTAHOST_BUILDING)
#define MTAHOST_API __attribute__((visibility("default")))
#else
#define MTAHOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic records ---------------------------------------------------- */

/* The host's 32-bit truth type: 0 is false, anything else true. */
typedef int32_t boolean;

#define VSTRING_BODY 258
#define VSTRING_MAX (VSTRING_BODY - 1)
#define BIGVSTRING_BODY 1026
#define BIGVSTRING_MAX (BIGVSTRING_BODY - 1)

typedef struct vstring {
    int32_t length;
    char body[VSTRING_BODY];
    char pad[2];
} vstring;

/* Same leading layout as vstring (length, then body), so a bigvstring may
 * be passed where a source vstring is read (catvstring). */
typedef struct bigvstring {
    int32_t length;
    char body[BIGVSTRING_BODY];
    char pad[2];
} bigvstring;

/* A list node.  Users choose the meaning of `index` and `ptr`; `link` is
 * the next node, `prev` the one before (not kept by every user). */
typedef struct vstringl {
    struct vstringl *link;
    struct vstringl *prev;
    void *index;
    void *ptr;
    int64_t entrytime;
    int32_t generation;
    vstring val;
} vstringl;

/* An entry of a parsed options file; opaque. */
typedef struct option option;

/* An open file; opaque. */
typedef struct os_file os_file;

/* ---- Bounded strings -------------------------------------------------- */

/* Copy a NUL-terminated text into `target`, cut to VSTRING_MAX.  A null
 * text gives an empty string. */
MTAHOST_API void initstrings(vstring *target, const char *text);
MTAHOST_API void copyvstring(vstring *target, const vstring *source);
/* Append `source`, which may point at a bigvstring; cut to fit. */
MTAHOST_API void catvstring(vstring *target, const vstring *source);
/* Append a NUL-terminated text; cut to fit. */
MTAHOST_API void catvstrings(vstring *target, const char *text);
/* Append one character when there is room for it. */
MTAHOST_API void catchar(vstring *target, char character);
/* Remove blanks (space, tab) at both ends. */
MTAHOST_API void trim_blanks(vstring *target);

/* ---- List nodes -------------------------------------------------------- */

/* Store a fresh, zeroed node in *node, or null when none can be had.  Nodes
 * come from a process-wide cache that is safe to use from many threads. */
MTAHOST_API void new_vstringl_cache(vstringl **node);
/* Give every node of the list that starts at *head back to the cache (the
 * walk follows `link`) and set *head to null.  A null *head is fine. */
MTAHOST_API void dispose_vstringl_list(vstringl **head);

/* ---- Files and the options reader -------------------------------------- */

enum { readconfig = 13 };

/* Open the file named by `name` for reading (mode readconfig).  Returns 1
 * and sets *file on success; 0 on failure, with *error_class set to 1 and
 * *error_code to the errno value.  `flags` is reserved and must be 0. */
MTAHOST_API int32_t os_open_file(os_file **file, const vstring *name, int32_t mode, int32_t flags, int32_t *error_class,
                                 int32_t *error_code);
MTAHOST_API void os_close_file(os_file *file);

/*
 * Read the whole options file into *list (appending to what is there).
 * Syntax: one KEY=value per line; blanks around key and value removed;
 * LF, CR LF or a lone CR ends a line, and a UTF-8 byte-order mark at the
 * start of the file is skipped; lines that are empty or whose first
 * non-blank is '!' or '#' are comments.  A line without '=', with an empty
 * key or with a key longer than VSTRING_MAX is logged with the file name
 * and line number and skipped; a value longer than a vstring holds is cut
 * and logged.  When a key appears twice the later line wins.  `ignore_case` nonzero makes key look-ups ignore case.
 * Returns the number of settings read, or -1 when the file cannot be read
 * (what was read before the failure stays in the list).
 */
MTAHOST_API int32_t read_options(os_file *file, option **list, boolean ignore_case);

/* Look a key up.  Nonzero when present, with the value stored.  An integer
 * is an optional sign and decimal digits that fit 32 bits; any other value
 * is logged with its key and line number and counts as absent. */
MTAHOST_API boolean get_option_int(option **list, const vstring *key, int32_t *value);
MTAHOST_API boolean get_option_string(option **list, const vstring *key, vstring *value);
/* Release the whole list and set *list to null. */
MTAHOST_API void dispose_options(option **list);

/* Walk the settings in file order, for tools that report on an options
 * file.  Every line read is listed, a repeated key once per line; a key
 * repeated later is marked as overridden. */
MTAHOST_API const option *option_first(option *const *list);
MTAHOST_API const option *option_next(const option *entry);
MTAHOST_API const char *option_key(const option *entry);   /* NUL-terminated */
MTAHOST_API const char *option_value(const option *entry); /* NUL-terminated */
MTAHOST_API int32_t option_line(const option *entry);
MTAHOST_API boolean option_overridden(const option *entry);

/* ---- Debug log --------------------------------------------------------- */

/* Write one line: a timestamp "YYYY-MM-DD HH:MM:SS.mmm", a blank and the
 * formatted text; a missing final line feed is added.  Lines from several
 * threads never interleave. */
MTAHOST_API void debug_write_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Append the log to a file from now on; a null path returns to standard
 * error.  0 on success, otherwise an errno value (the log is unchanged). */
MTAHOST_API int debug_open_file(const char *path);
/* Hand every finished line (no timestamp, no line feed) to `sink` as well;
 * a null sink turns it off.  Used by tests and tools to read the log.  The
 * sink runs with the log's lock held and must not log: a line written from
 * inside the sink is dropped. */
typedef void (*debug_sink_fn)(const char *line, size_t length, void *context);
MTAHOST_API void debug_set_sink(debug_sink_fn sink, void *context);
/* Log a caption line, then `length` bytes in rows of 16: offset, hex bytes,
 * printable characters.  `direction` is "<" for received, ">" for sent. */
MTAHOST_API void zel_write_message_hex_dump(const void *data, int32_t length, const char *direction, const char *format,
                                            ...) __attribute__((format(printf, 4, 5)));

/* ---- Sockets ----------------------------------------------------------- */

/* A socket with close-on-exec set. */
MTAHOST_API int zel_socket(int domain, int type, int protocol);
/* Bound every later connect, send and receive on `sd` by `seconds`;
 * 0 or less removes the bound.  The bound is kept in the socket itself
 * (its receive and send time-outs), so it goes with the descriptor.  Each
 * call below takes it once and waits, in all, no longer than that: a wait
 * resumed after a signal or a partial send gets only the time left. */
MTAHOST_API void zel_set_timeout(int sd, int32_t seconds);
/* A bind to port 0 leaves the choice of the port to the connect (or the
 * listen) that follows: a connect then picks it by the whole address pair,
 * so sockets that earlier connections left in TIME_WAIT neither run out
 * the ephemeral range nor make every bind scan it. */
MTAHOST_API int zel_bind(int sd, const struct sockaddr *address, socklen_t length);
/* Connect within the socket's time-out (ETIMEDOUT when it passes): the
 * same as zel_connect_by with zel_socket_deadline(sd).  The socket's
 * blocking mode is as it was before the call on return.  For a local (AF_UNIX) socket, a
 * listener whose queue is full is waited for, within the time-out; a path
 * with no listener fails at once (ECONNREFUSED, or ENOENT when nothing is
 * there).  `address` is read only as far as `length`; a path too long for
 * sun_path is the caller's to refuse. */
MTAHOST_API int zel_connect(int sd, const struct sockaddr *address, socklen_t length);
/* Send every byte or fail: the full count, or -1 with errno set (EAGAIN
 * when the time-out passes, EPIPE or ECONNRESET when the peer is gone).
 * Never raises SIGPIPE. */
MTAHOST_API ssize_t zel_send(int sd, const void *data, size_t length, int flags);
/* One receive within the time-out; resumed after interrupted calls.
 * `flags` are passed on (MSG_PEEK leaves the bytes queued; MSG_DONTWAIT
 * takes only what is waiting, EAGAIN when nothing is).
 * 0 at end of stream, -1 with errno set (EAGAIN on time-out). */
MTAHOST_API ssize_t zel_recv(int sd, void *data, size_t length, int flags);

/*
 * Deadlines for an exchange made of many receives.  The time-out of a
 * single zel_recv starts afresh at every call, so a peer that sends one
 * byte at a time could stretch a line, or a whole answer, without end.  A
 * caller that must finish an exchange within a bound takes one deadline at
 * its start and hands it to every receive of the exchange, each of which
 * then waits only for the time that is left.
 *
 * A deadline is a point on the monotonic clock in nanoseconds;
 * ZEL_NO_DEADLINE never passes.
 */
typedef int64_t zel_deadline;
#define ZEL_NO_DEADLINE INT64_MAX
/* `seconds` from now; 0 or less gives ZEL_NO_DEADLINE. */
MTAHOST_API zel_deadline zel_deadline_after(int32_t seconds);
/* The socket's own time-out (zel_set_timeout) from now; ZEL_NO_DEADLINE
 * when it has none or is not a socket (the receive then says why). */
MTAHOST_API zel_deadline zel_socket_deadline(int sd);
/* As zel_recv, but bounded by `deadline` instead of the socket's time-out:
 * -1 with EAGAIN once it has passed, even when the peer is still sending.
 * Bytes already waiting are taken without a wait, even after the deadline. */
MTAHOST_API ssize_t zel_recv_by(int sd, void *data, size_t length, int flags, zel_deadline deadline);
/* Send every byte of `count` parts (at most 8) as one gathered send where
 * the kernel takes them at once, within `deadline` as a whole: the full
 * count, or -1 with errno set (EAGAIN when the deadline passes, EPIPE or
 * ECONNRESET when the peer is gone, EINVAL for more than 8 parts).  *sent,
 * when given, says how many bytes went out in either case, so a caller can
 * tell which part failed.  Never raises SIGPIPE. */
MTAHOST_API ssize_t zel_send_parts_by(int sd, const struct iovec *parts, int count, zel_deadline deadline,
                                      size_t *sent);
/* As zel_connect, but bounded by `deadline` instead of the socket's
 * time-out, which then bounds only the sends and receives that follow:
 * ETIMEDOUT once it has passed.  A connect that completes at once succeeds
 * even after the deadline; ZEL_NO_DEADLINE waits as long as the system
 * lets a connect wait. */
MTAHOST_API int zel_connect_by(int sd, const struct sockaddr *address, socklen_t length, zel_deadline deadline);
/* As zel_connect_by, for a socket its caller made non-blocking (SOCK_NONBLOCK
 * or O_NONBLOCK) and keeps so: the mode is neither looked up nor changed,
 * one system call fewer a connect.  On a blocking socket the connect
 * itself would wait as long as the system lets it. */
MTAHOST_API int zel_connect_nonblocking_by(int sd, const struct sockaddr *address, socklen_t length,
                                           zel_deadline deadline);
/* Wait until `sd` shows one of `events` (POLLIN, POLLOUT, POLLRDHUP) or an
 * error or hang-up, by `deadline`, without receiving or sending: 1 when it
 * does (what poll reported in *revents, when given), 0 with EAGAIN once the
 * deadline has passed, -1 with errno set when the wait fails.  For a reader
 * that expects to wait anyway: looking first costs one call where a receive
 * that finds nothing costs two. */
MTAHOST_API int zel_wait_by(int sd, short events, zel_deadline deadline, short *revents);
MTAHOST_API int zel_shutdown(int sd, int how);
/* Close once; the result is ignored.  A negative `sd` is ignored. */
MTAHOST_API void zel_close(int sd);

/*
 * Connect `sd` to `daemon_host` through the SOCKS5 server `socks_host`
 * (port `socks_port`, 0 meaning 1080).  Offers "no authentication" and,
 * when `user` is not null or empty, username/password (RFC 1929; a null
 * `password` is sent as empty).  The daemon is named by IPv4 address when
 * `daemon_host` (blanks removed) is a dotted address, else by domain name;
 * its port comes from `address`.  Every wait is bounded by the socket's
 * time-out.  A user name, password or daemon name over 255 bytes fails
 * before anything is sent.  0 on success; otherwise nonzero with errno set
 * and one debug line naming the failed step (the password is never
 * logged).  errno: EINVAL or ENAMETOOLONG for bad arguments, EHOSTUNREACH
 * when the server's name cannot be resolved, the connect's errno when the
 * server cannot be reached, ETIMEDOUT when a reply is late, EPROTO for a
 * reply that is not SOCKS5 or cut short, EACCES when no method is
 * acceptable or authentication is refused, and for a CONNECT that is
 * refused ECONNREFUSED (or EACCES, ENETUNREACH, EHOSTUNREACH, ETIMEDOUT,
 * EOPNOTSUPP after the reply code).
 */
MTAHOST_API int zel_socks_connect(int sd, const char *socks_host, const char *daemon_host, const char *user,
                                  const char *password, int socks_port, const struct sockaddr *address,
                                  socklen_t length);
/* As zel_socks_connect, but every step by `deadline` instead of the
 * socket's time-out, which is not looked at: the connect to the SOCKS
 * server, each send and each reply of the handshake all end by it
 * (ETIMEDOUT once it has passed).  A caller that must reach the daemon
 * within a bound, however the server paces its replies, takes the
 * deadline once for the whole connect.  ZEL_NO_DEADLINE waits as long as
 * the server takes.  Resolving `socks_host` when it is a name is not
 * bounded by the deadline; an address is read without a query. */
MTAHOST_API int zel_socks_connect_by(int sd, const char *socks_host, const char *daemon_host, const char *user,
                                     const char *password, int socks_port, const struct sockaddr *address,
                                     socklen_t length, zel_deadline deadline);

/* ---- TLS --------------------------------------------------------------- */

/*
 * A TLS client over a connected TCP socket, for a daemon that listens with
 * TLS.  The server's certificate is always verified: its chain to the
 * context's trust, and the name the caller gives.  The socket stays the
 * caller's: nothing here closes it.
 *
 * Failures return null or -1 with errno set; the calls that can fail for a
 * reason a person must read (a file, a certificate, the handshake) also
 * write one line of text into `reason` (cut to `reason_size`, always
 * terminated; a null `reason` is allowed).  No call raises SIGPIPE or
 * changes a signal handler.
 */

/* One per system: the trust, the client certificate, the session cache.
 * Safe to share between threads; opaque. */
typedef struct zel_tls_context zel_tls_context;
/* One TLS connection on one socket; used by one thread at a time. */
typedef struct zel_tls zel_tls;

/*
 * A client context.  `ca_file`: PEM certificates to trust; null or empty
 * takes the system's trust store.  `cert_file` and `key_file`: a client
 * certificate (its chain, PEM) and its private key; both null or empty for
 * none, a null or empty `key_file` takes the key from `cert_file`.  Null
 * on failure (EINVAL for a key without a certificate, ENOENT or EACCES for
 * a file that cannot be opened, EPROTO for one OpenSSL cannot use or a key
 * that does not match the certificate), with the reason.  The context
 * keeps one latest session per session key, so that a later connection to
 * the same daemon resumes (a TLS 1.3 ticket or a TLS 1.2 session).
 */
MTAHOST_API zel_tls_context *zel_tls_context_new(const char *ca_file, const char *cert_file, const char *key_file,
                                                 char *reason, size_t reason_size);
/* Frees the context and its cached sessions; null is fine.  Every
 * connection made from it must have been freed first. */
MTAHOST_API void zel_tls_context_free(zel_tls_context *context);

/*
 * The handshake on `sd`, a connected TCP socket (its blocking mode does not
 * matter and is not changed), finished by `deadline` as a whole: ETIMEDOUT
 * and "handshake timed out" once it passes, however the server paces its
 * bytes.  `server_name` is what the certificate must name: a DNS name
 * (also sent as SNI) or an IPv4 or IPv6 address literal (brackets allowed;
 * checked against the certificate's IP addresses, no SNI).  `session_key`
 * picks the cached session to offer and to replace (null: the server
 * name); a caller with several daemons of one name puts the daemon's
 * address in it.  Null on failure with errno (ETIMEDOUT, EINVAL for a
 * missing name, EPROTO for a refused handshake or certificate, ECONNRESET
 * when the server closes in the middle, or the socket's errno) and the
 * reason: "certificate verify failed: " and what failed ("unable to get
 * local issuer certificate", "certificate has expired", "hostname
 * mismatch", "IP address mismatch"), OpenSSL's reason ("wrong version
 * number" from a server that is not TLS, the alert of a server that
 * refuses the client certificate), or the system's error text.
 */
MTAHOST_API zel_tls *zel_tls_connect_by(zel_tls_context *context, int sd, const char *server_name,
                                        const char *session_key, zel_deadline deadline, char *reason,
                                        size_t reason_size);
/* As zel_send_parts_by over the connection: every byte of `count` parts (at
 * most 8) by `deadline`, small parts gathered into as few TLS records as
 * they fit; *sent counts the bytes OpenSSL has taken, also on failure. */
MTAHOST_API ssize_t zel_tls_send_parts_by(zel_tls *tls, const struct iovec *parts, int count, zel_deadline deadline,
                                          size_t *sent);
/* As zel_recv_by over the connection: one read of what there is, waiting
 * by `deadline` (EAGAIN once it passes; what is already waiting is taken
 * even then).  0 at the server's close_notify or at the end of the TCP
 * stream.  `flags`: MSG_PEEK leaves the bytes to the next read,
 * MSG_DONTWAIT takes only what is waiting; others are ignored.  EPROTO for
 * a record that does not decrypt. */
MTAHOST_API ssize_t zel_tls_recv_by(zel_tls *tls, void *data, size_t length, int flags, zel_deadline deadline);
/* Send a close_notify if the connection is still sound; never waits (one
 * attempt, whatever the socket takes).  Null is fine. */
MTAHOST_API void zel_tls_close_notify(zel_tls *tls);
/* Free the connection; the socket stays open and the caller's.  Null is
 * fine. */
MTAHOST_API void zel_tls_free(zel_tls *tls);
/* Nonzero once the server's close_notify has been read: the end that
 * zel_tls_recv_by reported was clean.  0 after a TCP end without it (a cut
 * stream), before any end, and for null. */
MTAHOST_API int zel_tls_close_notified(const zel_tls *tls);
/* Why the connection failed after its handshake, in the words of
 * zel_tls_connect_by's reason ("certificate verify failed: ..." for a
 * renegotiation to a certificate that does not verify); "" while it has
 * not failed, and for null.  Valid until the connection is freed. */
MTAHOST_API const char *zel_tls_failure(const zel_tls *tls);

/* What a tool shows of a connection; the texts are terminated and cut to
 * fit. */
typedef struct zel_tls_description {
    char protocol[16]; /* "TLSv1.3" */
    char cipher[64];   /* "TLS_AES_256_GCM_SHA384" */
    char subject[256]; /* the server certificate's subject, one line */
    int64_t not_after; /* its notAfter, in seconds since the epoch */
    int32_t resumed;   /* nonzero when a cached session was resumed */
} zel_tls_description;
/* 0 and the description filled; -1 with EINVAL for a null argument. */
MTAHOST_API int zel_tls_describe(const zel_tls *tls, zel_tls_description *description);

/* ---- Resolver ---------------------------------------------------------- */

/* 0 when the resolver is usable. */
MTAHOST_API int zel_res_init(void);
/* IPv4 look-up.  The entry lives in thread-local storage until the next
 * look-up on the same thread; null on failure with *res_errno set to the
 * look-up's error number (an EAI_* value).  A dotted IPv4 address is
 * answered without a query.  Any other text is looked up only when it has
 * the form of a host name (labels of letters, digits and hyphens, 1..63
 * characters, none starting or ending with a hyphen, at most 253 in all,
 * a last label not all digits); anything else fails with EAI_NONAME and no
 * query leaves the machine. */
MTAHOST_API struct hostent *zel_gethostbyname(const char *name, int *res_errno);
/* Every stream address of `name`, IPv6 and IPv4, for a caller that tries
 * them in turn.  Fills at most `most` entries of `addresses` (each an
 * AF_INET sockaddr_in or AF_INET6 sockaddr_in6, `port` set in network
 * byte order) in the resolver's order, each address once, and returns how
 * many.  On failure 0 with *res_errno set to an EAI_* value (EAI_FAIL for
 * a null `addresses` or a `most` below 1; a null `res_errno` is allowed).
 * A dotted IPv4 or a bare IPv6 literal ("::1", no brackets, no zone) is
 * read without a query; any other text is looked up only when it has the
 * form of a host name (as zel_gethostbyname), else EAI_NONAME with no
 * query.  Keeps no state: safe on any thread. */
MTAHOST_API int zel_resolve_stream(const char *name, uint16_t port, struct sockaddr_storage *addresses, int most,
                                   int *res_errno);
/*
 * Look-ups in the DNS alone (c-ares), for a caller that keeps the answer
 * for as long as its records live and asks again then.  No hosts file and
 * no name service switch are consulted.  `servers` null or empty asks the
 * machine's servers (resolv.conf, its search domains included); otherwise
 * a comma-separated list of servers, "ADDR", "ADDR:PORT" or
 * "[IPV6]:PORT", is asked and no configuration file is read.  Each call
 * ends by `deadline` (ZEL_NO_DEADLINE: c-ares's own tries, a few seconds),
 * whatever the servers do.  It fills at most `most` entries of `daemons`
 * and returns how many; *ttl (when given) is the shortest time to live,
 * in seconds, of the address records used, and 5 at most when some name
 * of the answer went unanswered for now (a time-out, a server failure),
 * so that its addresses are asked for again soon.  On failure 0 with
 * *res_errno
 * set to an EAI_* value: EAI_NONAME or EAI_NODATA when the name has no
 * such record, EAI_AGAIN when no server answered in time, EAI_FAIL for a
 * null `daemons`, a `most` below 1 or a server list that cannot be read,
 * EAI_MEMORY.  A text that is not of the name's form (name_form rules:
 * zel_gethostbyname's for a host name, two underscored labels in front of
 * one for a service) fails with EAI_NONAME and no query.  Keeps no state:
 * safe on any thread.
 */
struct zel_dns_daemon {
    struct sockaddr_storage address; /* AF_INET or AF_INET6, port set, network byte order */
    uint16_t priority;               /* of its SRV record; 0 for a name's address */
    uint16_t weight;                 /* of its SRV record; 0 for a name's address */
    char target[256];                /* the name the address is of, NUL-terminated */
};
/* The A and AAAA records of `name`, IPv4 first, each address once, with
 * `port` (host byte order). */
MTAHOST_API int zel_dns_resolve_stream_by(const char *servers, const char *name, uint16_t port,
                                          struct zel_dns_daemon *daemons, int most, uint32_t *ttl,
                                          zel_deadline deadline, int *res_errno);
/* The SRV records of the service `name` ("_spamd._tcp.example.org", RFC
 * 2782), each target's addresses with the record's port, priority and
 * weight: the lowest priorities first, in the order of the answer within
 * one (ordering by weight is the caller's), so that those are kept when
 * `most` cuts the list; a target "." (no service) is left out.  A target
 * is asked as the absolute name it is, never under search domains.  The
 * TTL is the shortest of the targets' address records. */
MTAHOST_API int zel_dns_resolve_srv_by(const char *servers, const char *name, struct zel_dns_daemon *daemons, int most,
                                       uint32_t *ttl, zel_deadline deadline, int *res_errno);
/* 1 when `servers` (as above) can be used, null and empty included; 0
 * when the list cannot be read.  Asks nothing. */
MTAHOST_API int zel_dns_servers_valid(const char *servers);
/* Skip blanks (space, tab) at both ends and read a strict dotted IPv4
 * address of four decimal parts (network byte order); INADDR_NONE when the
 * text is not one.  "255.255.255.255" reads as INADDR_NONE too. */
MTAHOST_API in_addr_t zel_inet_addr(const char *text);

#ifdef __cplusplus
}
#endif

#endif
