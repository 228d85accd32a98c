// records.h - the full system and message records behind the opaque
// handles of the public header.  Shared by the plug-in's modules and its
// tests; the host never sees these layouts.
#pragma once

#include <cstdint>

#include "bmi_spamassassin.h"
#include "mtahost.h"
#include "settings.h"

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
    int32_t daemon_addr;    // IPv4, network byte order
    int32_t socks_port;
    uint16_t daemon_port;   // network byte order
    int32_t debug;
    int32_t timeout;        // seconds, handed to zel_set_timeout
    boolean use_check;      // exactly 0 or 1
    int32_t mode;
    int32_t message_buffer_size;
};

// kReservedBytes (settings.h): the bytes at the end of every message
// buffer held back so that bmiEndBody can end a cut message with CR LF; no
// buffer is ever smaller.

// One message on its way through the plug-in; also its verdict.  The
// record and its buffer are one allocation: `buffer` points just past the
// record.
struct BmiMessage {
    BmiSystem *system;
    int32_t length;         // bytes held in buffer
    int32_t available;      // free room, not counting the two reserved bytes
    vstring verdict;        // the verdict line, NUL-terminated at length
    BmiRecipient *recipients;
    int32_t tcp_sd;         // -1 when no connection is open
    char *buffer;           // message_buffer_size bytes
    vstring error_message;  // text of the last failure, not terminated
    bool reserve_used;      // bmiEndBody has added the two reserved bytes
};
