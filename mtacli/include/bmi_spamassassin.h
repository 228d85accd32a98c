/*
 * bmi_spamassassin.h - the interface between a mail server and the
 * SpamAssassin plug-in.
 *
 * The host loads the plug-in and drives each message through these calls
 * in this order: bmiInitMessage, bmiProcessConnection, bmiProcessFROM,
 * bmiAccumulateTO (once per recipient), bmiEndTO, bmiAccumulateHeaders
 * (one or more times), bmiEndHeaders, bmiAccumulateBody (one or more
 * times), bmiEndBody, bmiEndMessage, the verdict and recipient calls, and
 * bmiFreeMessage; bmiTellMessage takes the place of bmiEndBody and
 * bmiEndMessage for a message sent to be learnt.  bmiInitSystem comes
 * once before any message and bmiFreeSystem once after the last.
 *
 * Ownership
 *  - The host owns a BmiSystem from bmiInitSystem to bmiFreeSystem, and a
 *    BmiMessage from bmiInitMessage to bmiFreeMessage; every message is
 *    freed before its system.  Both free calls accept NULL.
 *  - A message's verdicts (its first is the BmiMessage itself) go with
 *    bmiFreeMessage.
 *  - Texts returned by the verdict and recipient accessors are borrowed
 *    from the message, its system or static storage.
 *  - Strings from bmiCreateStrFromError and bmiCreateStrFromVerdict belong
 *    to the host, which releases them with bmiFreeStr.
 *
 * Threads: calls on one message must not overlap; messages of one system
 * may run on different threads at once.  bmiInitSystem must not overlap
 * another bmiInitSystem or bmiCreateStrFromError with a NULL message.
 *
 * The header compiles as C.
 */
#ifndef BMI_SPAMASSASSIN_H
#define BMI_SPAMASSASSIN_H

#include <stdint.h>

#if defined(MTACLI_BUILDING)
#define BMI_API __attribute__((visibility("default")))
#else
#define BMI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Result codes.  0 is success; every other code is a failure, and
 * bmiErrorIsFatal says so for each.  The numbers are fixed; where they
 * coincide with errno values (ENOENT, EAGAIN, ENOMEM, EACCES, EINVAL) that
 * is for orientation only.  bmiEndBody may also return a socket-layer
 * result: the errno of a socket that cannot be created, or the nonzero
 * result of the bind or connect.
 */
typedef uint32_t BmiError;

#define BMI_OK 0u
#define BMI_E_NOT_SUPPORTED 1u     /* the call does nothing in this plug-in */
#define BMI_E_HOST_NOT_FOUND 2u    /* HOST cannot be resolved (bmiInitSystem) */
#define BMI_E_RESOLVER 11u         /* the resolver cannot be used (bmiInitSystem) */
#define BMI_E_NO_MEMORY 12u        /* an allocation failed */
#define BMI_E_OPTIONS_FILE 13u     /* the options file cannot be opened (bmiInitSystem) */
#define BMI_E_BAD_ARGUMENT 22u     /* a NULL or unusable argument, no HOST, no open connection */
#define BMI_E_EXCHANGE 0xFFFFFFFFu /* a send, the half-close or an answer line failed */

/* The large last member keeps the enumerations 32 bits wide and lets
 * bmiVerdictDestinationIsDefault answer 22 through a BmiBool. */
typedef enum BmiBool { BMI_FALSE = 0, BMI_TRUE = 1, BMI_BOOL_MAX_ = 0x7fffffff } BmiBool;

typedef enum BmiErrorLocation {
    BMI_ERR_LOC_UNKNOWN = 0,
    BMI_ERR_LOC_CLIENT = 1,
    BMI_ERR_LOC_NETWORK = 2,
    BMI_ERR_LOC_SERVER = 3,
    BMI_ERR_LOC_MAX_ = 0x7fffffff
} BmiErrorLocation;

typedef enum BmiErrorType {
    BMI_ERR_TYPE_UNKNOWN = 0,
    BMI_ERR_TYPE_MEMORY = 1,
    BMI_ERR_TYPE_NETWORK = 2,
    BMI_ERR_TYPE_TIMEOUT = 3,
    BMI_ERR_TYPE_DATA = 4,
    BMI_ERR_TYPE_MODULE_DOWN = 5,
    BMI_ERR_TYPE_ARG = 6,
    BMI_ERR_TYPE_BAD_VERSION = 7,
    BMI_ERR_TYPE_OTHER = 8,
    BMI_ERR_TYPE_MAX_ = 0x7fffffff
} BmiErrorType;

typedef struct BmiSystem BmiSystem;
typedef struct BmiMessage BmiMessage;
typedef struct BmiMessage BmiVerdict;
typedef struct vstringl BmiRecipient;

/* Accepted by the opt-in calls and ignored. */
typedef struct BmiOptin {
    int32_t dummy;
} BmiOptin;

/* ---- Errors ------------------------------------------------------------ */

/* BMI_ERR_LOC_UNKNOWN for every code. */
BMI_API BmiErrorLocation bmiErrorGetLocation(BmiError err);
/* BMI_ERR_TYPE_UNKNOWN for every code. */
BMI_API BmiErrorType bmiErrorGetType(BmiError err);
/* BMI_TRUE for every nonzero code, BMI_E_NOT_SUPPORTED included. */
BMI_API BmiBool bmiErrorIsFatal(BmiError err);
/*
 * Copy the text of the last failure into a fresh NUL-terminated string in
 * *str, which the host releases with bmiFreeStr.  `ierr` is not looked at.
 *  - message NULL: the text of the last failed bmiInitSystem; BMI_OK with
 *    the copy, or BMI_E_BAD_ARGUMENT with *str untouched when there is
 *    none (no failure yet, a success since, or a failure without a text).
 *  - message given: the text of its failed bmiEndBody, bmiEndMessage or
 *    bmiTellMessage;
 *    BMI_OK with the copy, or BMI_OK with *str NULL when there is none.
 *  - BMI_E_NO_MEMORY, *str NULL, when the copy cannot be allocated.
 *  - str NULL: BMI_E_BAD_ARGUMENT, nothing else happens.
 */
BMI_API BmiError bmiCreateStrFromError(BmiMessage *message, BmiError ierr, char **str);
/* Release a string from bmiCreateStrFromError or bmiCreateStrFromVerdict;
 * NULL is fine.  Always BMI_OK. */
BMI_API BmiError bmiFreeStr(char *str);

/* ---- System ------------------------------------------------------------ */

/*
 * Read the options file `configFileName` (NUL-terminated) once and build
 * the system context: *system is the new context on BMI_OK and NULL after
 * every failure; the host owns it until bmiFreeSystem.  `version` is not
 * looked at and may be NULL.
 *   BMI_E_NO_MEMORY       the context cannot be allocated (no text), or
 *                         the recipient map cannot (a text naming its file)
 *   BMI_E_OPTIONS_FILE    the file cannot be opened (configFileName NULL
 *                         too); or, with USER_BY_RECIPIENT=map, the map
 *                         file USER_MAP_FILE cannot be opened or read or is
 *                         not a regular file (a text naming it)
 *   BMI_E_RESOLVER        the resolver cannot be used
 *   BMI_E_BAD_ARGUMENT    the file names no HOST; USER_BY_RECIPIENT is none
 *                         of address, local_part, domain and map; map
 *                         without USER_MAP_FILE; a map file larger than
 *                         16 MiB, or with a bad line (the text names the
 *                         line and the file); or system is NULL (then
 *                         nothing happens and no text is stored)
 *   BMI_E_HOST_NOT_FOUND  HOST names no host the resolver knows
 * The text of a failure comes from bmiCreateStrFromError with a NULL
 * message, until the next bmiInitSystem.
 */
BMI_API BmiError bmiInitSystem(const char *version, const char *configFileName, BmiSystem **system);
/* Release a system context; every message of it must be freed first.
 * NULL is fine.  Always BMI_OK. */
BMI_API BmiError bmiFreeSystem(BmiSystem *system);

/* ---- Message ----------------------------------------------------------- */

/*
 * Make a message context of `system` in *message (NULL on failure); the
 * host owns it until bmiFreeMessage.  BMI_E_BAD_ARGUMENT when either
 * argument is NULL, BMI_E_NO_MEMORY when it cannot be allocated.
 */
BMI_API BmiError bmiInitMessage(BmiSystem *system, BmiMessage **message);
/* Release the message, its recipients, its verdicts and every connection
 * still open.  NULL is fine.  Always BMI_OK. */
BMI_API BmiError bmiFreeMessage(BmiMessage *message);
/* The client's address and the envelope sender: logged, not used.  A NULL
 * text is logged as such; a NULL message gives BMI_E_BAD_ARGUMENT. */
BMI_API BmiError bmiProcessConnection(const char *ip_dotted_quad, BmiMessage *message);
BMI_API BmiError bmiProcessFROM(const char *envelopeFrom, BmiMessage *message);
/* Add a recipient (NUL-terminated, copied, cut to 257 characters); the
 * list is walked newest first.  `optin` is ignored and may be NULL.
 * BMI_E_BAD_ARGUMENT for a NULL recipient or message, BMI_E_NO_MEMORY when
 * no list node can be had. */
BMI_API BmiError bmiAccumulateTO(const char *recipient, const BmiOptin *optin, BmiMessage *message);
/* The end of the recipients; BMI_E_BAD_ARGUMENT for a NULL message. */
BMI_API BmiError bmiEndTO(BmiMessage *message);
/*
 * Header and body bytes, copied as they come (no line-end conversion) into
 * the message's buffer of MESSAGE_BUFFER_SIZE bytes; what does not fit is
 * dropped without a word and the call still succeeds.  The header ends
 * with the CR LF of its last line; bmiEndHeaders adds the empty line.
 * `buffer` may be NULL only when `length` is 0.  BMI_E_BAD_ARGUMENT for a
 * NULL message, or a NULL buffer with a length.
 */
BMI_API BmiError bmiAccumulateHeaders(const char *buffer, unsigned length, BmiMessage *message);
BMI_API BmiError bmiEndHeaders(BmiMessage *message);
BMI_API BmiError bmiAccumulateBody(const char *buffer, unsigned length, BmiMessage *message);
/*
 * Connect to the daemon and send the request and the message; the
 * connection stays open, owned by the message, for bmiEndMessage.  With
 * the recipient mapping (see Users) the recipients are first grouped by
 * user and one request goes per group, each on a connection of its own,
 * all of them connected and sent before this call returns.
 * BMI_OK; BMI_E_BAD_ARGUMENT for a NULL message or one whose request has
 * gone already; BMI_E_NO_MEMORY when the verdicts of the groups cannot be
 * allocated (nothing is sent; a later call may try again); the errno of a
 * socket that cannot be created; the result of a failed bind or connect;
 * EBUSY (16) when MAX_IN_FLIGHT is set and every daemon stayed at it for
 * IN_FLIGHT_WAIT; BMI_E_EXCHANGE for a failed send or half-close.  The first failure of
 * any group fails the call; every failure closes every connection and
 * leaves its text.
 */
BMI_API BmiError bmiEndBody(BmiMessage *message);
/*
 * Read the daemon's answer into the verdict and close the connection,
 * within TIMEOUT of the call's start however the daemon paces its bytes;
 * with several groups, every group's answer into its verdict, all by the
 * one deadline, TIMEOUT after bmiEndBody's connects.  The first failure
 * of any group fails the call, and every connection is closed.
 * BMI_OK; BMI_E_BAD_ARGUMENT for a NULL message or one without an open
 * connection (nothing happens); BMI_E_EXCHANGE when the status or result
 * line cannot be read (the text says which).
 */
BMI_API BmiError bmiEndMessage(BmiMessage *message);

/* ---- Teaching the daemon ----------------------------------------------- */

/* What bmiTellMessage teaches spamd about a message.  0 is none of them,
 * so a zeroed value is refused. */
typedef enum BmiTellClass {
    BMI_TELL_SPAM = 1,   /* learn it as spam: Message-class: spam, Set: local */
    BMI_TELL_HAM = 2,    /* learn it as ham: Message-class: ham, Set: local */
    BMI_TELL_FORGET = 3, /* forget what was learnt of it: Remove: local */
    BMI_TELL_MAX_ = 0x7fffffff
} BmiTellClass;

/*
 * Send the accumulated message to the daemon as a TELL request instead of
 * a check, and read its answer; comes after the message calls up to
 * bmiAccumulateBody, in place of bmiEndBody and bmiEndMessage.  The daemon
 * must run with --allow-tell.  The request takes the way a check takes
 * (the pool, SOCKS, TLS, ENVELOPE's lines) within the same budget:
 * CONNECT_TIMEOUT for the connect, then TIMEOUT for the request and the
 * whole answer.  The connection is closed before the call returns.
 *  - user: the spamd user the message is learnt for, NUL-terminated and
 *    borrowed for the call; NULL takes USERNAME (no User line without
 *    one).  An empty name, one longer than 257 bytes, or one holding a
 *    blank, a control byte (CR and LF included) or DEL is refused.
 *  - changed: NULL, or where BMI_TRUE goes when spamd says it changed its
 *    local database (DidSet: local, DidRemove: local) and BMI_FALSE when
 *    it knew the message already; written on BMI_OK only.
 * Results:
 *   BMI_OK              spamd answered 0 (EX_OK)
 *   BMI_E_BAD_ARGUMENT  NULL message, a class not listed above, a refused
 *                       user, or a request of bmiEndBody still open;
 *                       nothing is sent and no text is stored
 *   the errno of a socket that cannot be created, the connect's result,
 *   BMI_E_EXCHANGE      as bmiEndBody; BMI_E_EXCHANGE also when the
 *                       answer cannot be read, and when spamd answers
 *                       another code: then the message's failure text is
 *                       spamd's status line (control bytes as \xHH)
 * Every failure but BMI_E_BAD_ARGUMENT leaves its text for
 * bmiCreateStrFromError.  The call may be made again on the same message
 * (forget, then learn as the other class).  The message stays the host's;
 * the call takes nothing from it but its bytes.  Threads: as every call on
 * a message, it must not overlap another call on the same message.  Added
 * in version 1.2.0; a host that also loads older plug-ins looks it up with
 * dlsym.
 */
BMI_API BmiError bmiTellMessage(BmiMessage *message, BmiTellClass what, const char *user, BmiBool *changed);

/* ---- Users --------------------------------------------------------------- */

/*
 * The spamd user whose preferences judge a recipient.  With the recipient
 * mapping of the options file (USER_BY_RECIPIENT, USER_MAP_FILE) each
 * recipient maps to a user: its whole address, its local part, its domain,
 * or what the map file says; a recipient that maps to nothing, or to a
 * name that may not stand on a User line, takes USERNAME.  bmiEndBody
 * then groups the recipients by user and asks the daemon once per group,
 * and the message has a verdict per group.  Without the mapping every
 * recipient takes USERNAME: one request, one verdict.
 */

/*
 * Copy into `user` (`size` bytes, NUL-terminated) the user `recipient`
 * (NUL-terminated; angle brackets and blanks around the address are not
 * part of it) maps to; "" stands for no user (no User line).
 *   BMI_OK                the system maps recipients
 *   BMI_E_NOT_SUPPORTED   it does not: `user` holds USERNAME all the same
 *   BMI_E_BAD_ARGUMENT    a NULL argument, or `size` below 258; nothing
 *                         is written
 * Threads: reads the system alone; any thread, any time between
 * bmiInitSystem and bmiFreeSystem.  Added in version 1.3.0.
 */
BMI_API BmiError bmiMapRecipientUser(const BmiSystem *system, const char *recipient, char *user, unsigned size);
/*
 * Judge the whole message for one user: one request with that User line,
 * one verdict covering every recipient, whatever the mapping says; before
 * bmiEndBody.  `user` is NUL-terminated and copied; "" sends no User
 * line; NULL goes back to the mapping.  USERNAME itself is always taken;
 * any other name longer than 257 bytes, or holding a blank, a control
 * byte (CR and LF included) or DEL, is refused with BMI_E_BAD_ARGUMENT
 * and changes nothing, as is a NULL message or a call after bmiEndBody.
 * Threads: as every call on a message.  Added in version 1.3.0.
 */
BMI_API BmiError bmiSetMessageUser(BmiMessage *message, const char *user);

/* ---- Counters ------------------------------------------------------------ */

/*
 * What a system has counted since bmiInitSystem, for a host that shows a
 * farm of daemons to its monitoring.  Every figure of a daemon only grows,
 * except in_flight, marked_down and certificate_not_after, which say how
 * things are at the copy.  Counting takes no lock: each figure is read on
 * its own, so figures of one copy that move together (in_flight and the
 * outcomes) may be a message apart.
 *
 * A row counts one daemon, named by `shown`.  Once every row is taken, the
 * row of a daemon that has left the pool (found by DNS again) with nothing
 * in flight may go to a new daemon, its figures from 0 under the new
 * `shown`: follow daemons by `shown`, not by row.  A row whose `shown` is
 * empty was being given to another daemon all through the copy; skip it.
 *
 * The record is versioned by its size: the host sets `size` to
 * sizeof(BmiCounters) as its header has it, and a later version only adds
 * members at the end of BmiCounters, after the rows, never inside a row,
 * so a host built against this header keeps reading what it knows.
 */
#define BMI_COUNTERS_VERSION 1u
#define BMI_COUNTERS_MOST_DAEMONS 32
/* Upper bounds, in seconds, of latency_buckets; a last bucket counts the
 * rest.  Prometheus's own defaults, with the longer waits spamd knows. */
#define BMI_LATENCY_BOUNDS                                                                                             \
    {                                                                                                                  \
        0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0                                            \
    }
#define BMI_LATENCY_BUCKETS 13

/* One daemon of the pool, in the order of HOST. */
typedef struct BmiDaemonCounters {
    char shown[128]; /* its name, NUL-terminated: "127.0.0.1:783", "[::1]:783", "/run/spamd.sock" */
    /* Requests that got through the connect to this daemon, by how they
     * ended: */
    uint64_t messages_clean;     /* answered, not spam */
    uint64_t messages_spam;      /* answered, spam */
    uint64_t messages_failed;    /* the request or the answer failed */
    uint64_t messages_abandoned; /* freed before bmiEndMessage read the answer */
    uint64_t messages_told;      /* a TELL that spamd took (bmiTellMessage) */
    /* Connects to this daemon that failed, by why: */
    uint64_t connect_refused;     /* ECONNREFUSED, or no socket at a path */
    uint64_t connect_timed_out;   /* no answer within the connect's time */
    uint64_t connect_unreachable; /* no route to the host or its network */
    uint64_t connect_tls_failed;  /* the TLS handshake failed */
    uint64_t connect_other;       /* anything else (through SOCKS, among others) */
    uint64_t failovers;           /* failed connects of a HOST list, each logged as "Failing over" */
    uint64_t marks;               /* times it was marked down (HOST_RETRY) */
    uint64_t mark_probes;         /* marks that ran out and were probed by a message */
    uint64_t in_flight;           /* requests connected and not yet ended, now */
    uint64_t marked_down;         /* 1 while messages skip it, now */
    /* Latency of the ended requests (every outcome above), from the start
     * of the connect to the end of the answer: */
    uint64_t latency_count;
    uint64_t latency_sum_nanoseconds;
    uint64_t latency_buckets[BMI_LATENCY_BUCKETS]; /* each bucket on its own, not cumulative */
    uint64_t tls_handshakes;                       /* full and resumed */
    uint64_t tls_resumptions;                      /* handshakes that resumed a cached session */
    /* The notAfter of the certificate of its last handshake, in seconds
     * since the epoch; 0 before any. */
    int64_t certificate_not_after;
} BmiDaemonCounters;

typedef struct BmiCounters {
    uint32_t size;         /* set by the host: sizeof(BmiCounters) */
    uint32_t version;      /* written: BMI_COUNTERS_VERSION */
    uint32_t daemon_count; /* written: the rows in use */
    uint32_t reserved_;
    uint64_t messages_unconnected; /* requests that reached no daemon of the pool */
    BmiDaemonCounters daemons[BMI_COUNTERS_MOST_DAEMONS];
} BmiCounters;

/*
 * Copy the system's counters into *counters.  Ownership: *counters is the
 * host's, before and after; the plug-in keeps no pointer to it, and the
 * figures are the system's, gone with bmiFreeSystem (copy them first to
 * keep them).  The host sets `size`; the plug-in writes the members of
 * version 1 after it, every row up to BMI_COUNTERS_MOST_DAEMONS (the
 * rows past daemon_count zeroed), and never a byte past sizeof of its own
 * BmiCounters, so a larger record of a later header keeps its tail.
 *   BMI_OK              the figures are in *counters
 *   BMI_E_BAD_ARGUMENT  a NULL argument, or `size` below the size of
 *                       version 1; nothing is written
 * Threads: any thread, any time between bmiInitSystem and bmiFreeSystem,
 * while messages of the system run on others; it takes no lock and
 * makes no message wait.  Added in version 1.3.0; a host that also loads
 * older plug-ins looks it up with dlsym.
 */
BMI_API BmiError bmiCopyCounters(const BmiSystem *system, BmiCounters *counters);

/* ---- Verdicts and recipients ------------------------------------------- */

/* A message has one verdict per group of recipients (see Users), the
 * first of them the message itself, the group of the recipient added
 * first; without the mapping it is the only one.  The further verdicts
 * belong to the message and go with bmiFreeMessage; every call below works
 * on each alike.  First gives the first; Next the one after
 * `previous_verdict`, or NULL after the last (and for a `previous_verdict`
 * that is NULL or not one of this message's).  BMI_E_BAD_ARGUMENT for a
 * NULL message or a NULL out-argument. */
BMI_API BmiError bmiAccessFirstVerdict(const BmiMessage *message, const BmiVerdict **verdict);
BMI_API BmiError bmiAccessNextVerdict(const BmiMessage *message, const BmiVerdict *previous_verdict,
                                      const BmiVerdict **verdict);
/* The destination under MODE: the verdict line, "Default", the configured
 * VERDICT text, or NULL (mode 0, spam, no VERDICT).  Borrowed from the
 * message or its system.  NULL for a NULL verdict. */
BMI_API const char *bmiVerdictAccessDestination(const BmiVerdict *verdict);
/* BMI_TRUE exactly when the destination is "Default"; for a NULL verdict
 * the value 22 (BMI_E_BAD_ARGUMENT) comes back through the BmiBool. */
BMI_API BmiBool bmiVerdictDestinationIsDefault(const BmiVerdict *verdict);
/* BMI_OK: a verdict carries no failure of its own (its message's calls
 * reported it); BMI_E_BAD_ARGUMENT for NULL. */
BMI_API BmiError bmiVerdictError(const BmiVerdict *verdict);
/* The spamd user the verdict was judged for, NUL-terminated and borrowed
 * from the message; "" when its request had no User line.  NULL for NULL.
 * Added in version 1.3.0. */
BMI_API const char *bmiVerdictAccessUser(const BmiVerdict *verdict);
/* The verdict's recipients, newest first; NULL ends the walk and answers
 * NULL. */
BMI_API const BmiRecipient *bmiVerdictAccessFirstRecipient(const BmiVerdict *verdict);
BMI_API const BmiRecipient *bmiVerdictAccessNextRecipient(const BmiVerdict *verdict,
                                                          const BmiRecipient *previous_recipient);
/* The recipient's address, NUL-terminated, borrowed from the message;
 * NULL for NULL. */
BMI_API const char *bmiRecipientAccessAddress(const BmiRecipient *recipient);
/* A fresh copy of the verdict line in *str (NULL when it cannot be
 * allocated, still BMI_OK), released with bmiFreeStr.  BMI_E_BAD_ARGUMENT
 * for a NULL verdict or str. */
BMI_API BmiError bmiCreateStrFromVerdict(const BmiVerdict *verdict, char **str);
/* Not supported: always BMI_E_NOT_SUPPORTED, nothing happens. */
BMI_API BmiError bmiCreateVerdictFromStr(const char *str, BmiVerdict **verdict);
BMI_API BmiError bmiFreeVerdict(BmiVerdict *verdict);

/* Opt-in is accepted and ignored: always BMI_OK, any argument NULL
 * included; bmiOptinInit leaves *optin as it was. */
BMI_API BmiError bmiOptinSet(BmiOptin *optin, const char *service);
BMI_API BmiError bmiOptinMset(BmiOptin *optin, const char *services, char seperator);
BMI_API BmiError bmiOptinInit(BmiOptin **optin);
BMI_API BmiError bmiOptinFree(BmiOptin *optin);
BMI_API BmiError bmiOptinClear(BmiOptin *optin);

/* ---- Line reader ------------------------------------------------------- */

/*
 * Take one line off the connected socket `tcp_sd` into ret_buff (the
 * caller's, at least 1023 bytes), without its line feed and one carriage
 * return before it, and without a terminator; *ret_len gets its length on
 * every return.  Never takes a byte past the line feed out of the socket.
 * term_req nonzero: only a line feed ends a line; zero: the end of the
 * stream does too.  The line comes, or the call fails, within the
 * socket's time-out as a whole.  Returns ret_buff, or NULL when no line
 * could be had (end of stream or a failure with term_req set, 1024 bytes
 * without a line feed, a NULL argument).  debug 1 logs a failure, 2 and
 * more also byte counts and hex dumps.
 */
BMI_API char *read_status(int32_t tcp_sd, char *ret_buff, int32_t *ret_len, int32_t term_req, int32_t debug);

#ifdef __cplusplus
}
#endif

#endif
