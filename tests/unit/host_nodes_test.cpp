// The node cache: nodes come out zeroed whether fresh or reused, and many
// threads may take and give back nodes at once without sharing one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "mtahost.h"

namespace {

bool all_zero(const vstringl &node)
{
    static const vstringl zero{};
    return std::memcmp(&node, &zero, sizeof node) == 0;
}

vstringl *list_of(int count)
{
    vstringl *head = nullptr;
    for (int i = 0; i < count; i++) {
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        if (node == nullptr)
            break;
        node->link = head;
        head = node;
    }
    return head;
}

TEST(HostNodes, AReusedNodeComesBackZeroed)
{
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    ASSERT_NE(node, nullptr);
    node->index = node;
    node->generation = 7;
    node->entrytime = 99;
    initstrings(&node->val, "dirty");
    dispose_vstringl_list(&node);
    EXPECT_EQ(node, nullptr) << "the head is cleared";

    // Every node taken now, reused or fresh, must be clean.
    vstringl *head = list_of(50);
    int seen = 0;
    for (vstringl *n = head; n != nullptr; n = n->link, seen++) {
        vstringl copy = *n;
        copy.link = nullptr;
        EXPECT_TRUE(all_zero(copy)) << "node " << seen << " carried old contents";
    }
    EXPECT_EQ(seen, 50);
    dispose_vstringl_list(&head);
}

TEST(HostNodes, DisposingANullListIsHarmless)
{
    vstringl *head = nullptr;
    dispose_vstringl_list(&head);
    dispose_vstringl_list(nullptr);
    EXPECT_EQ(head, nullptr);
}

TEST(HostNodes, ALongListGoesBackWholeAndTheCacheStaysUsable)
{
    // More nodes than the cache keeps: the rest go back to the allocator
    // (the sanitizer build reports any that are lost).
    vstringl *head = list_of(5000);
    dispose_vstringl_list(&head);
    head = list_of(5000);
    int count = 0;
    for (vstringl *n = head; n != nullptr; n = n->link)
        count++;
    EXPECT_EQ(count, 5000);
    dispose_vstringl_list(&head);
}

TEST(HostNodes, ThreadsNeverShareANode)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    constexpr int kListLength = 20;
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &faults] {
            for (int round = 0; round < kRounds; round++) {
                vstringl *head = list_of(kListLength);
                int mark = t * 100000 + round;
                for (vstringl *n = head; n != nullptr; n = n->link) {
                    if (n->generation != 0 || n->val.length != 0)
                        faults++;
                    n->generation = mark;
                    catvstrings(&n->val, "mine");
                }
                std::this_thread::yield();
                // A node handed to another thread meanwhile would show a
                // different mark or a doubled text.
                for (vstringl *n = head; n != nullptr; n = n->link)
                    if (n->generation != mark || n->val.length != 4)
                        faults++;
                dispose_vstringl_list(&head);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(faults.load(), 0);
}

} // namespace
