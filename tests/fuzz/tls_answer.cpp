// tls_answer.cpp - fuzz target: bmiEndMessage reading any answer over TLS,
// the way the host layer's TLS client and the plug-in's line reader meet.
//
// Input: a flags byte, then the answer's plaintext.  Flags bit 0 is
// USE_CHECK, bit 1 ends the stream with a bare TCP end instead of the
// server's close_notify, bit 2 is DEBUG 2 (the hex dumps of every line
// received) instead of 0, bits 3-4 pick the size of the TLS records the
// answer goes in (all in one, 1, 7 or 300 bytes), bit 5 sends the first
// bytes of the answer once more after it, raw, as a record that does not
// decrypt, and bit 6 holds the connection to TLS 1.2 (else 1.3, with its
// session tickets arriving among the answer's records).
//
// The message's connection is one end of a socket pair; an in-process TLS
// server on the other end (a thread, one per input) makes the handshake
// with a certificate made at start-up, which the plug-in's system trusts
// through TLS_CA_FILE, writes the answer, ends the stream as the flags say
// and shuts its sending direction.  The systems (one per USE_CHECK and
// DEBUG) are started by bmiInitSystem from an options file and live as
// long as the process, so later inputs resume the session of earlier ones.
//
// Checked for every input:
//  - the result is 0 or BMI_E_EXCHANGE, and on failure the text is one of
//    the answer's failure texts and the verdict is empty;
//  - an answer whose plaintext does not start with "SPAMD/" never gives a
//    verdict;
//  - the connection and its TLS state are gone: the far end sees its peer
//    closed;
//  - the verdict is NUL-terminated at its length, at most 257 characters,
//    has no byte below 0x20 but TAB and no 0x7F, and starts with the field
//    prefix on success.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "bmi_spamassassin.h"
#include "fuzz_support.h"
#include "mtahost.h"
#include "records.h"

namespace {

constexpr BmiError kFailed = BMI_E_EXCHANGE;
constexpr size_t kRecordSizes[] = {0, 1, 7, 300}; // 0: the whole answer in one
constexpr size_t kRawBytes = 16;
constexpr int kServerSeconds = 5;

// Made once, kept to the end of the process.
SSL_CTX *server_contexts[2]; // [0] any version, [1] TLS 1.2 at most
BmiSystem *systems[4];       // by USE_CHECK and DEBUG
int options_file = -1;
std::string options_file_name;
std::string ca_file_name;

// A self-signed certificate for 127.0.0.1, which the systems trust.
void make_server_contexts()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    FUZZ_REQUIRE(key != nullptr, "no key");
    X509 *certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365);
    X509_set_pubkey(certificate, key);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("fuzz spamd"), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *names = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
    FUZZ_REQUIRE(names != nullptr, "no subjectAltName");
    X509_add_ext(certificate, names, -1);
    X509_EXTENSION_free(names);
    FUZZ_REQUIRE(X509_sign(certificate, key, EVP_sha256()) > 0, "X509_sign failed");

    const int ca_file = memfd_create("ca", MFD_CLOEXEC);
    FUZZ_REQUIRE(ca_file >= 0, "memfd_create failed");
    BIO *out = BIO_new_fd(ca_file, BIO_NOCLOSE);
    FUZZ_REQUIRE(out != nullptr && PEM_write_bio_X509(out, certificate) == 1, "cannot write the CA file");
    BIO_free(out);
    ca_file_name = "/proc/self/fd/" + std::to_string(ca_file);

    for (int i = 0; i < 2; i++) {
        SSL_CTX *server = SSL_CTX_new(TLS_server_method());
        FUZZ_REQUIRE(server != nullptr, "SSL_CTX_new failed");
        if (i == 1)
            SSL_CTX_set_max_proto_version(server, TLS1_2_VERSION);
        FUZZ_REQUIRE(SSL_CTX_use_certificate(server, certificate) == 1 && SSL_CTX_use_PrivateKey(server, key) == 1,
                     "the server cannot use its certificate");
        // Stateless tickets alone: a session cache would grow with every
        // input.
        SSL_CTX_set_session_cache_mode(server, SSL_SESS_CACHE_OFF);
        static const unsigned char kContextId[] = "fuzz";
        SSL_CTX_set_session_id_context(server, kContextId, sizeof kContextId - 1);
        server_contexts[i] = server;
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
}

BmiSystem *start_system(int use_check, int debug)
{
    const std::string options = "HOST=127.0.0.1\nPORT=783\nTIMEOUT=5\nUSE_CHECK=" + std::to_string(use_check) +
                                "\nDEBUG=" + std::to_string(debug) + "\nTLS=1\nTLS_CA_FILE=" + ca_file_name + "\n";
    FUZZ_REQUIRE(ftruncate(options_file, 0) == 0, "ftruncate failed");
    FUZZ_REQUIRE(pwrite(options_file, options.data(), options.size(), 0) == static_cast<ssize_t>(options.size()),
                 "pwrite failed");
    BmiSystem *system = nullptr;
    const BmiError code = bmiInitSystem("fuzz", options_file_name.c_str(), &system);
    FUZZ_REQUIRE(code == 0 && system != nullptr && system->tls_context != nullptr, "bmiInitSystem gave %u for:\n%s",
                 code, options.c_str());
    return system;
}

struct Script {
    std::string_view answer;
    size_t record_size;
    bool close_notify;
    bool raw_after;
    int context;
};

// The server's side of one input: the handshake, the answer in records of
// the size asked for, the end of the stream.  Every wait is bounded by the
// socket's time-outs.
void serve(int sd, const Script &script)
{
    // OpenSSL's socket BIO writes with write(): a client that has gone
    // would raise SIGPIPE.  Blocked on this thread, it dies with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    timeval bound{kServerSeconds, 0};
    setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(sd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    SSL *ssl = SSL_new(server_contexts[script.context]);
    FUZZ_REQUIRE(ssl != nullptr, "SSL_new failed");
    SSL_set_fd(ssl, sd);
    if (SSL_accept(ssl) == 1) {
        std::string_view rest = script.answer;
        const size_t piece = script.record_size == 0 ? std::max<size_t>(rest.size(), 1) : script.record_size;
        while (!rest.empty()) {
            const std::string_view record = rest.substr(0, piece);
            if (SSL_write(ssl, record.data(), static_cast<int>(record.size())) <= 0)
                break;
            rest.remove_prefix(record.size());
        }
        if (script.close_notify)
            SSL_shutdown(ssl);
        if (script.raw_after) {
            const std::string_view raw = script.answer.substr(0, kRawBytes);
            (void)send(sd, raw.data(), raw.size(), MSG_NOSIGNAL);
        }
    }
    shutdown(sd, SHUT_WR);
    SSL_free(ssl);
    ERR_clear_error();
}

void check_verdict(const BmiMessage &message, BmiError result)
{
    const vstring &verdict = message.verdict;
    FUZZ_REQUIRE(verdict.length >= 0 && verdict.length <= VSTRING_MAX, "verdict length %d", verdict.length);
    FUZZ_REQUIRE(verdict.body[verdict.length] == '\0', "verdict not NUL-terminated at %d", verdict.length);
    for (int32_t i = 0; i < verdict.length; i++) {
        const auto byte = static_cast<unsigned char>(verdict.body[i]);
        FUZZ_REQUIRE((byte >= 0x20 || byte == '\t') && byte != 0x7F, "verdict byte %d is 0x%02X", i, byte);
    }
    const std::string_view line(verdict.body, static_cast<size_t>(verdict.length));
    const std::string_view field(message.system->field.body, static_cast<size_t>(message.system->field.length));
    if (result == 0)
        FUZZ_REQUIRE(line.starts_with(field), "verdict does not start with the field prefix");
    else
        FUZZ_REQUIRE(verdict.length == 0, "a failed answer left a verdict of %d characters", verdict.length);
}

void check_error_text(BmiMessage *message, BmiError result)
{
    if (result == 0)
        return;
    char *text = nullptr;
    FUZZ_REQUIRE(bmiCreateStrFromError(message, result, &text) == 0 && text != nullptr, "a failure without a text");
    const std::string_view got(text);
    FUZZ_REQUIRE(got == "Error reading SpamAssassin status line" || got == "Error reading SpamAssassin result line" ||
                     got == "Error reading SpamAssassin symbols line",
                 "failure text '%s'", text);
    bmiFreeStr(text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzing::silence_debug_log();
    options_file = memfd_create("options", MFD_CLOEXEC);
    FUZZ_REQUIRE(options_file >= 0, "memfd_create failed");
    options_file_name = "/proc/self/fd/" + std::to_string(options_file);
    make_server_contexts();
    for (int use_check = 0; use_check < 2; use_check++)
        for (int debug = 0; debug < 2; debug++)
            systems[use_check * 2 + debug] = start_system(use_check, debug * 2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzing::InputReader input(data, size);
    const uint8_t flags = input.byte();
    const Script script{input.rest(), kRecordSizes[(flags >> 3) & 3], (flags & 2) == 0, (flags & 0x20) != 0,
                        (flags & 0x40) != 0 ? 1 : 0};
    BmiSystem *system = systems[(flags & 1) * 2 + ((flags & 4) != 0 ? 1 : 0)];

    BmiMessage *message = nullptr;
    FUZZ_REQUIRE(bmiInitMessage(system, &message) == 0 && message != nullptr, "bmiInitMessage failed");
    {
        fuzzing::SocketPair pair;
        std::thread server(serve, pair.far(), script);
        char reason[256] = "";
        zel_tls *tls = zel_tls_connect_by(system->tls_context, pair.near(), "127.0.0.1", nullptr,
                                          zel_deadline_after(kServerSeconds), reason, sizeof reason);
        FUZZ_REQUIRE(tls != nullptr, "the handshake failed: %s", reason);
        message->tls = tls;
        message->tcp_sd = pair.hand_over_near();

        const BmiError result = bmiEndMessage(message);
        server.join();
        FUZZ_REQUIRE(result == 0 || result == kFailed, "bmiEndMessage returned %u", result);
        FUZZ_REQUIRE(message->tcp_sd == -1 && message->tls == nullptr, "the connection is held after bmiEndMessage");
        const ssize_t sent = send(pair.far(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        FUZZ_REQUIRE(sent == -1 && (errno == EPIPE || errno == ECONNRESET),
                     "the connection is still open after bmiEndMessage");
        if (!script.answer.starts_with("SPAMD/"))
            FUZZ_REQUIRE(result != 0, "an answer that is not spamd's gave a verdict");
        check_verdict(*message, result);
        check_error_text(message, result);
    }
    bmiFreeMessage(message);
    return 0;
}
