// tls_session_cache.h - the sessions a TLS client context offers again.
//
// One latest session per key (the caller's text: the daemon and the name
// it is verified by), under one mutex, so that the threads of a system
// share what any of them learnt.  A TLS 1.2 session arrives with the
// handshake, a TLS 1.3 ticket after it; either replaces the one before.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <string>

namespace mtahost {

class SessionCache {
public:
    SessionCache() = default;
    ~SessionCache();
    SessionCache(const SessionCache &) = delete;
    SessionCache &operator=(const SessionCache &) = delete;

    // Keep `session` (the cache takes the reference it is handed) as the
    // one for `key`.  False when it could not be kept; the reference is
    // then still the caller's.
    bool keep(const std::string &key, SSL_SESSION *session) noexcept;
    // The session for `key` with a reference of its own, or null.
    SSL_SESSION *take(const std::string &key) noexcept;
    // Forget the session for `key` when it is still `session` (one whose
    // resumption failed must not be offered again).
    void forget(const std::string &key, const SSL_SESSION *session) noexcept;

private:
    std::mutex mutex_;
    std::map<std::string, SSL_SESSION *> sessions_;
};

} // namespace mtahost
