// user_groups.cpp - grouping the recipients by user at bmiEndBody.
//
// One pass: the message's list is turned round into the order the host
// added the recipients, and each node, as its user is found, goes to the
// front of its group's list, which so comes out newest first.  The groups
// are worked out in a small table on the stack (at most kMostUserGroups).
// The further verdicts are allocated first, in one block with room for as
// many as the bound and the recipients allow, so that a failed allocation
// leaves the message as it was; a message that turns out to have one group
// gives the block back at once.
#include "user_groups.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "allocation.h"
#include "connection.h"
#include "counters.h"
#include "debug_gate.h"
#include "error_text.h"
#include "pool_refresh.h"
#include "recipient_user.h"
#include "vstring_text.h"

namespace mtacli {
namespace {

constexpr std::string_view kGroupsFailed = "Error allocating the verdicts of the SpamAssassin users";

struct Group {
    vstring user; // NUL-terminated
    BmiRecipient *recipients;
};

struct GroupTable {
    Group groups[kMostUserGroups] = {};
    int count = 0;
    int username_group = -1; // none yet
    bool overflow_logged = false;
};

BmiRecipient *turned_round(BmiRecipient *list)
{
    BmiRecipient *reversed = nullptr;
    while (list != nullptr) {
        BmiRecipient *next = list->link;
        list->link = reversed;
        reversed = list;
        list = next;
    }
    return reversed;
}

int add_group(GroupTable &table, std::string_view user)
{
    Group &group = table.groups[table.count];
    set_text(group.user, user);
    terminate(group.user);
    group.recipients = nullptr;
    return table.count++;
}

int username_group(GroupTable &table, const BmiSystem &system)
{
    if (table.username_group < 0)
        table.username_group = add_group(table, text_of(system.username));
    return table.username_group;
}

// The most groups a message may have: MAX_USER_GROUPS, and with
// MAX_IN_FLIGHT no more requests than the pool takes at once, since the
// requests of one message are all open together and a message must never
// wait for slots that it holds itself.  The pool is counted as the set of
// now (an SRV entry has no daemon in the start's pool), without the
// daemons marked down, which take no mail.
struct GroupBound {
    int most;
    bool by_in_flight; // the pool's room, not MAX_USER_GROUPS, sets it
};

GroupBound group_bound(const BmiSystem &system)
{
    const int by_setting = std::clamp<int32_t>(system.max_user_groups, 1, kMostUserGroups);
    if (system.max_in_flight <= 0)
        return {by_setting, false};
    const int64_t room = std::max<int64_t>(1, static_cast<int64_t>(daemons_taking_mail(system)) * system.max_in_flight);
    return room < by_setting ? GroupBound{static_cast<int>(room), true} : GroupBound{by_setting, false};
}

// The group of a recipient whose user is `user`: its own, a new one while
// `bound` (worked out once a message) leaves room for it beside
// USERNAME's, else USERNAME's.
int group_of(GroupTable &table, const BmiSystem &system, const GroupBound &bound, std::string_view user,
             const BmiRecipient &recipient)
{
    if (user == text_of(system.username))
        return username_group(table, system);
    for (int i = 0; i < table.count; i++)
        if (i != table.username_group && text_of(table.groups[i].user) == user)
            return i;
    const int others = table.count - (table.username_group >= 0 ? 1 : 0);
    if (others < bound.most - 1)
        return add_group(table, user);
    if (!table.overflow_logged && logs_progress(system)) {
        if (bound.by_in_flight)
            debug_write_line("Recipient %s goes with USERNAME's request: the pool takes %d requests at once "
                             "(MAX_IN_FLIGHT)\n",
                             recipient.val.body, bound.most);
        else
            debug_write_line("Recipient %s goes with USERNAME's request: MAX_USER_GROUPS (%d) users have "
                             "requests already\n",
                             recipient.val.body, bound.most);
        table.overflow_logged = true;
    }
    return username_group(table, system);
}

void fill_groups(GroupTable &table, const BmiSystem &system, const GroupBound &bound, BmiRecipient *in_order)
{
    RecipientUserSpace space;
    while (in_order != nullptr) {
        BmiRecipient *node = in_order;
        in_order = node->link;
        const std::string_view user = recipient_user(system, text_of(node->val), space);
        Group &group = table.groups[group_of(table, system, bound, user, *node)];
        node->link = group.recipients;
        group.recipients = node;
    }
}

void start_further_verdict(BmiMessage &verdict, BmiSystem *system, const Group &group)
{
    std::memset(&verdict, 0, sizeof verdict);
    verdict.system = system;
    verdict.verdict.body[0] = '\0';
    verdict.recipients = group.recipients;
    verdict.tcp_sd = -1;
    set_verdict_user(verdict, text_of(group.user));
}

int count_of(const BmiRecipient *list)
{
    int count = 0;
    for (; list != nullptr; list = list->link)
        count++;
    return count;
}

} // namespace

void set_verdict_user(BmiMessage &verdict, std::string_view user)
{
    set_text(verdict.user, user);
    terminate(verdict.user);
}

BmiError make_user_groups(BmiMessage &message)
{
    if (message.body_ended)
        return 0;
    const BmiSystem &system = *message.system;
    if (message.user_chosen || !maps_recipients(system) || message.recipients == nullptr) {
        message.body_ended = true;
        return 0;
    }

    // Room for as many further verdicts as there may be groups, taken
    // before any node moves: without it the message stays as it was.
    const GroupBound bound = group_bound(system);
    const int most = std::min(bound.most, count_of(message.recipients));
    BmiMessage *block = nullptr;
    if (most > 1) {
        block = static_cast<BmiMessage *>(allocate(sizeof(BmiMessage) * static_cast<std::size_t>(most - 1)));
        if (block == nullptr) {
            if (logs_progress(system))
                debug_write_line("Error allocating %d verdicts for the SpamAssassin users\n", most - 1);
            return fail_with(message.error_message, kGroupsFailed, BMI_E_NO_MEMORY);
        }
    }
    GroupTable table;
    fill_groups(table, system, bound, turned_round(message.recipients));
    message.body_ended = true;
    message.recipients = table.groups[0].recipients;
    set_verdict_user(message, text_of(table.groups[0].user));
    const int further = table.count - 1;
    if (further == 0) {
        release(block);
        return 0;
    }
    BmiMessage *previous = &message;
    for (int i = 0; i < further; i++) {
        start_further_verdict(block[i], message.system, table.groups[i + 1]);
        previous->next_verdict = &block[i];
        previous = &block[i];
    }
    message.more_verdicts = block;
    return 0;
}

void release_user_groups(BmiMessage &message)
{
    for (BmiMessage *verdict = message.next_verdict; verdict != nullptr; verdict = verdict->next_verdict) {
        dispose_vstringl_list(&verdict->recipients);
        adopt_connection(*verdict).reset();
        count_request_end(*verdict, RequestEnd::abandoned);
    }
    message.next_verdict = nullptr;
    release(std::exchange(message.more_verdicts, nullptr));
}

} // namespace mtacli
