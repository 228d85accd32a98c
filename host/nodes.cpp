// nodes.cpp - the process-wide cache of list nodes.
//
// Disposed nodes are kept on a free list for reuse, up to kKeptNodesBound;
// beyond that they go back to the allocator, so a burst of long lists does
// not pin memory for the life of the process.  A node is handed out zeroed
// whether it is fresh or reused.  The free list is guarded by one mutex; a
// lock is held only for a push or a pop, never across an allocation.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mtahost.h"

namespace {

constexpr int kKeptNodesBound = 1024;

struct NodeCache {
    std::mutex mutex;
    vstringl *free_nodes = nullptr; // chained through `link`
    int kept = 0;
};

// Never destroyed: nodes may be disposed by other libraries' destructors
// after this one's static objects would otherwise be gone.
NodeCache &cache()
{
    static NodeCache *instance = new NodeCache;
    return *instance;
}

vstringl *take_kept_node()
{
    NodeCache &c = cache();
    std::lock_guard lock(c.mutex);
    vstringl *node = c.free_nodes;
    if (node != nullptr) {
        c.free_nodes = node->link;
        c.kept--;
    }
    return node;
}

// True when the node was kept; false when the cache is full.
bool keep_node(vstringl *node)
{
    NodeCache &c = cache();
    std::lock_guard lock(c.mutex);
    if (c.kept >= kKeptNodesBound)
        return false;
    node->link = c.free_nodes;
    c.free_nodes = node;
    c.kept++;
    return true;
}

} // namespace

extern "C" {

MTAHOST_API void new_vstringl_cache(vstringl **node)
{
    if (node == nullptr)
        return;
    vstringl *fresh = take_kept_node();
    if (fresh != nullptr)
        std::memset(fresh, 0, sizeof *fresh);
    else
        fresh = static_cast<vstringl *>(std::calloc(1, sizeof(vstringl)));
    *node = fresh;
}

MTAHOST_API void dispose_vstringl_list(vstringl **head)
{
    if (head == nullptr)
        return;
    vstringl *node = *head;
    *head = nullptr;
    while (node != nullptr) {
        vstringl *next = node->link;
        if (!keep_node(node))
            std::free(node);
        node = next;
    }
}

} // extern "C"
