// tls_session_cache.cpp - one latest TLS session per key, shared by
// threads.  No exception leaves: a session that cannot be stored for want
// of memory is simply not cached.
#include "tls_session_cache.h"

#include <new>

namespace mtahost {

SessionCache::~SessionCache()
{
    for (auto &entry : sessions_)
        SSL_SESSION_free(entry.second);
}

bool SessionCache::keep(const std::string &key, SSL_SESSION *session) noexcept
{
    SSL_SESSION *replaced = nullptr;
    try {
        std::lock_guard<std::mutex> hold(mutex_);
        auto [place, fresh] = sessions_.try_emplace(key, session);
        if (!fresh) {
            replaced = place->second;
            place->second = session;
        }
    } catch (...) {
        return false;
    }
    if (replaced != nullptr)
        SSL_SESSION_free(replaced); // outside the lock: it may free a whole chain
    return true;
}

SSL_SESSION *SessionCache::take(const std::string &key) noexcept
{
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = sessions_.find(key);
    if (found == sessions_.end())
        return nullptr;
    SSL_SESSION_up_ref(found->second);
    return found->second;
}

void SessionCache::forget(const std::string &key, const SSL_SESSION *session) noexcept
{
    SSL_SESSION *dropped = nullptr;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = sessions_.find(key);
        if (found == sessions_.end() || found->second != session)
            return;
        dropped = found->second;
        sessions_.erase(found);
    }
    SSL_SESSION_free(dropped);
}

} // namespace mtahost
