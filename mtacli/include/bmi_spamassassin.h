/*
 * bmi_spamassassin.h - the interface between a mail server and the
 * SpamAssassin plug-in.
 *
 * The host loads the plug-in and drives each message through these calls
 * in this order: bmiInitMessage, bmiProcessConnection, bmiProcessFROM,
 * bmiAccumulateTO (once per recipient), bmiEndTO, bmiAccumulateHeaders
 * (one or more times), bmiEndHeaders, bmiAccumulateBody (one or more
 * times), bmiEndBody, bmiEndMessage, the verdict and recipient calls, and
 * bmiFreeMessage.  bmiInitSystem comes once before any message and
 * bmiFreeSystem once after the last.
 *
 * Ownership
 *  - The host owns a BmiSystem from bmiInitSystem to bmiFreeSystem, and a
 *    BmiMessage from bmiInitMessage to bmiFreeMessage; every message is
 *    freed before its system.  Both free calls accept NULL.
 *  - A BmiVerdict is its BmiMessage: it goes with bmiFreeMessage.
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

/* Result code: 0 is success.  Codes in use: 1 not supported, 2 HOST not
 * resolvable, 11 resolver not usable, 12 out of memory, 13 options file
 * unreadable, 22 bad argument or missing prerequisite, 0xFFFFFFFF a failed
 * exchange with the daemon, and socket-layer results from bmiEndBody. */
typedef uint32_t BmiError;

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

BMI_API BmiErrorLocation bmiErrorGetLocation(BmiError err);
BMI_API BmiErrorType bmiErrorGetType(BmiError err);
/* BMI_TRUE for every nonzero code. */
BMI_API BmiBool bmiErrorIsFatal(BmiError err);
/* Copy the text of the last failure into a fresh string in *str: with a
 * NULL message the text of the last failed bmiInitSystem (22 and *str
 * untouched when there is none), else the message's (0 and *str NULL when
 * there is none).  12 when the copy cannot be allocated.  A NULL str: 22. */
BMI_API BmiError bmiCreateStrFromError(BmiMessage *message, BmiError ierr, char **str);
/* Release a string from bmiCreateStrFromError or bmiCreateStrFromVerdict;
 * NULL is fine.  Always 0. */
BMI_API BmiError bmiFreeStr(char *str);

/* ---- System ------------------------------------------------------------ */

/* Read the options file and build the system context in *system (NULL on
 * every failure).  0, or 12, 13, 11, 22 or 2. */
BMI_API BmiError bmiInitSystem(const char *version, const char *configFileName, BmiSystem **system);
BMI_API BmiError bmiFreeSystem(BmiSystem *system);

/* ---- Message ----------------------------------------------------------- */

BMI_API BmiError bmiInitMessage(BmiSystem *system, BmiMessage **message);
/* Releases the message, its recipients and a connection still open. */
BMI_API BmiError bmiFreeMessage(BmiMessage *message);
BMI_API BmiError bmiProcessConnection(const char *ip_dotted_quad, BmiMessage *message);
BMI_API BmiError bmiProcessFROM(const char *envelopeFrom, BmiMessage *message);
BMI_API BmiError bmiAccumulateTO(const char *recipient, const BmiOptin *optin, BmiMessage *message);
BMI_API BmiError bmiEndTO(BmiMessage *message);
/* Header and body bytes are copied; what exceeds the buffer is dropped. */
BMI_API BmiError bmiAccumulateHeaders(const char *buffer, unsigned length, BmiMessage *message);
BMI_API BmiError bmiEndHeaders(BmiMessage *message);
BMI_API BmiError bmiAccumulateBody(const char *buffer, unsigned length, BmiMessage *message);
/* Submit the message to the daemon; the connection stays open for
 * bmiEndMessage. */
BMI_API BmiError bmiEndBody(BmiMessage *message);
/* Read the daemon's answer into the verdict and close the connection. */
BMI_API BmiError bmiEndMessage(BmiMessage *message);

/* ---- Verdicts and recipients ------------------------------------------- */

BMI_API BmiError bmiAccessFirstVerdict(const BmiMessage *message, const BmiVerdict **verdict);
BMI_API BmiError bmiAccessNextVerdict(const BmiMessage *message, const BmiVerdict *previous_verdict,
                                      const BmiVerdict **verdict);
BMI_API const char *bmiVerdictAccessDestination(const BmiVerdict *verdict);
BMI_API BmiBool bmiVerdictDestinationIsDefault(const BmiVerdict *verdict);
BMI_API BmiError bmiVerdictError(const BmiVerdict *verdict);
BMI_API const BmiRecipient *bmiVerdictAccessFirstRecipient(const BmiVerdict *verdict);
BMI_API const BmiRecipient *bmiVerdictAccessNextRecipient(const BmiVerdict *verdict,
                                                          const BmiRecipient *previous_recipient);
BMI_API const char *bmiRecipientAccessAddress(const BmiRecipient *recipient);
BMI_API BmiError bmiCreateStrFromVerdict(const BmiVerdict *verdict, char **str);
BMI_API BmiError bmiCreateVerdictFromStr(const char *str, BmiVerdict **verdict);
BMI_API BmiError bmiFreeVerdict(BmiVerdict *verdict);

BMI_API BmiError bmiOptinSet(BmiOptin *optin, const char *service);
BMI_API BmiError bmiOptinMset(BmiOptin *optin, const char *services, char seperator);
BMI_API BmiError bmiOptinInit(BmiOptin **optin);
BMI_API BmiError bmiOptinFree(BmiOptin *optin);
BMI_API BmiError bmiOptinClear(BmiOptin *optin);

/* ---- Line reader ------------------------------------------------------- */

/* Take one line off a connected socket into ret_buff (at least 1023
 * bytes), without its line end and without a terminator; *ret_len gets its
 * length.  Never takes a byte past the line feed.  Returns ret_buff, or
 * NULL when no line could be had. */
BMI_API char *read_status(int32_t tcp_sd, char *ret_buff, int32_t *ret_len, int32_t term_req,
                          int32_t debug);

#ifdef __cplusplus
}
#endif

#endif
