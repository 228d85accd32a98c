// private_pki.cpp - two keys, two certificates, one PEM file.
#include "private_pki.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace load {
namespace {

constexpr long kValidBefore = 3600;      // seconds before now, for a clock a little behind
constexpr long kValidFor = 24 * 60 * 60; // seconds after now

// Reports the oldest queued error, usually the root cause, and empties the rest so that they
// cannot turn up in a later step's message.
std::string openssl_failure(const char *step)
{
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    return std::string(step) + ": " + reason;
}

// Extensions as the openssl command's -addext takes them: a NID and its
// text.
using Extensions = std::initializer_list<std::pair<int, const char *>>;

// A certificate for `key` named `common_name`, signed by `issuer_key`;
// `issuer` is null for a self-signed one.
Certificate make_certificate(EVP_PKEY *key, const char *common_name, X509 *issuer, EVP_PKEY *issuer_key,
                             Extensions extensions, std::string *failure)
{
    Certificate certificate(X509_new());
    X509 *made = certificate.get();
    std::uint64_t serial = 0;
    // The chain stops at the first step that fails. The issuer name comes last because a
    // self-signed certificate copies its own subject, which must be set by then. The shift leaves
    // a 63-bit serial, so its DER form never needs more than eight bytes: all ones become
    // 0x7FFFFFFFFFFFFFFF.
    bool good = made != nullptr && X509_set_version(made, X509_VERSION_3) == 1 &&
                RAND_bytes(reinterpret_cast<unsigned char *>(&serial), sizeof serial) == 1 &&
                ASN1_INTEGER_set_uint64(X509_get_serialNumber(made), serial >> 1) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(made), -kValidBefore) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(made), kValidFor) != nullptr && X509_set_pubkey(made, key) == 1 &&
                X509_NAME_add_entry_by_txt(X509_get_subject_name(made), "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0) == 1 &&
                X509_set_issuer_name(made, X509_get_subject_name(issuer != nullptr ? issuer : made)) == 1;
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Some extension texts are computed from these two certificates: "hash" digests the subject's
    // public key, set above, and "keyid" copies the issuer's subject key identifier.
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : made, made, nullptr, nullptr, 0);
    for (const auto &[nid, text] : extensions) {
        if (!good)
            break;
        X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, text);
        // X509_add_ext stores a copy, so the extension is freed on both outcomes; freeing null
        // does nothing.
        good = extension != nullptr && X509_add_ext(made, extension, -1) == 1;
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers every field and extension; a change after it
    // would invalidate the certificate. X509_sign returns the signature's length, with 0 for
    // failure.
    if (!good || X509_sign(made, issuer_key, EVP_sha256()) == 0) {
        *failure = openssl_failure(common_name);
        return {};
    }
    return certificate;
}

} // namespace

// Built in order of dependence: keys, CA certificate, server certificate, then the file. Each
// failure sets failure_ and returns with ca_file_ still empty.
PrivatePki::PrivatePki()
{
    ca_key_.reset(EVP_EC_gen("P-256"));
    server_key_.reset(EVP_EC_gen("P-256"));
    if (!ca_key_ || !server_key_) {
        failure_ = openssl_failure("P-256 key");
        return;
    }
    // The CA signs itself: no issuer, and its own key as the signing key. Its subject key
    // identifier is needed by the server certificate's "keyid" below.
    ca_certificate_ = make_certificate(ca_key_.get(), "mtacli benchmark CA", nullptr, ca_key_.get(),
                                       {{NID_basic_constraints, "critical,CA:TRUE"},
                                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                        {NID_subject_key_identifier, "hash"}},
                                       &failure_);
    if (!ca_certificate_)
        return;
    // CA:FALSE keeps this certificate from issuing others, and the alternative names let a client
    // connect by name or by address.
    server_certificate_ = make_certificate(server_key_.get(), kServerName, ca_certificate_.get(), ca_key_.get(),
                                           {{NID_basic_constraints, "critical,CA:FALSE"},
                                            {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                            {NID_ext_key_usage, "serverAuth"},
                                            {NID_authority_key_identifier, "keyid"}},
                                           &failure_);
    if (!server_certificate_)
        return;

    char name[] = "/tmp/mtacli_bench_ca.XXXXXX";
    const int fd = mkstemp(name);
    // Once fdopen succeeds the stream owns the descriptor and fclose closes it; if it fails, the
    // descriptor is still open and is closed by hand below.
    std::FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            close(fd);
            unlink(name);
        }
        failure_ = "cannot write the CA certificate to /tmp";
        return;
    }
    // Only the CA's certificate reaches the disk; both private keys stay in memory.
    const bool written = PEM_write_X509(file, ca_certificate_.get()) == 1;
    // fclose is tested first so that it runs even after a failed write, and because buffered bytes
    // may meet a full disk only there.
    if (std::fclose(file) != 0 || !written) {
        unlink(name);
        failure_ = "cannot write the CA certificate to /tmp";
        return;
    }
    // Set only once the file is complete, so a non-empty path means a usable file, and one for the
    // destructor to remove.
    ca_file_ = name;
}

PrivatePki::~PrivatePki()
{
    if (!ca_file_.empty())
        unlink(ca_file_.c_str());
}

} // namespace load
