// message.cpp - the message context and the collecting of a message.
//
// A message record and its buffer are one allocation: the record, then
// message_buffer_size bytes that `buffer` points at.  The last two bytes
// are held back so that bmiEndBody can end a cut message with CR LF;
// everything the host delivers beyond the rest is dropped without a word
// (the calls still succeed), so a message never costs more than its buffer.
// The recipients are kept, newest first, for the verdict calls (and
// grouped by user at bmiEndBody, user_groups.h).  The
// envelope sender and the connection data are only logged, unless ENVELOPE
// is 1: then they and the recipients are also kept for the envelope lines
// (envelope.h), in bounded storage after the buffer, in the same one
// allocation, so a message still costs one allocation of a fixed size.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "allocation.h"
#include "debug_gate.h"
#include "envelope.h"
#include "export.h"
#include "records.h"
#include "connection.h"
#include "user_groups.h"
#include "vstring_text.h"

namespace mtacli {
namespace {

// The buffer starts right after the record, aligned for any use.
constexpr std::size_t kBufferOffset =
    (sizeof(BmiMessage) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

// The envelope storage follows the buffer, aligned for its record.
std::size_t envelope_offset(int32_t buffer_size)
{
    const std::size_t end = kBufferOffset + static_cast<std::size_t>(buffer_size);
    return (end + alignof(Envelope) - 1) / alignof(Envelope) * alignof(Envelope);
}

// Only the counts and the client are read before they are written.
Envelope *start_envelope(void *block, int32_t buffer_size)
{
    auto *envelope = reinterpret_cast<Envelope *>(static_cast<char *>(block) + envelope_offset(buffer_size));
    envelope->client[0] = '\0';
    envelope->sender_length = 0;
    envelope->recipients_length = 0;
    envelope->received_length = 0;
    return envelope;
}

// bmiInitSystem never makes a buffer smaller than the reserve; a record
// from elsewhere is held to the same floor so nothing is written outside.
int32_t buffer_size(const BmiSystem &system) { return std::max(system.message_buffer_size, kReservedBytes); }

// Copies what fits into the free room and drops the rest.
void append_bytes(BmiMessage &message, const char *bytes, unsigned length)
{
    const auto n = static_cast<int32_t>(std::min<unsigned>(length, static_cast<unsigned>(message.available)));
    if (n == 0)
        return;
    std::memcpy(message.buffer + message.length, bytes, static_cast<std::size_t>(n));
    message.length += n;
    message.available -= n;
}

void append_byte_if_room(BmiMessage &message, char byte)
{
    if (message.available <= 0)
        return;
    message.buffer[message.length] = byte;
    message.length += 1;
    message.available -= 1;
}

BmiError accumulate(const char *buffer, unsigned length, BmiMessage *message)
{
    if (message == nullptr || (buffer == nullptr && length > 0))
        return BMI_E_BAD_ARGUMENT;
    append_bytes(*message, buffer, length);
    return 0;
}

// printf's %s must not see a null pointer.
const char *printable(const char *text) { return text != nullptr ? text : "(null)"; }

} // namespace
} // namespace mtacli

BMI_EXPORT BmiError bmiInitMessage(BmiSystem *system, BmiMessage **message)
{
    using namespace mtacli;
    if (system == nullptr || message == nullptr)
        return BMI_E_BAD_ARGUMENT;
    if (mtacli::logs_progress(*system))
        debug_write_line("Initializing SpamAssassin message context\n");

    const int32_t size = buffer_size(*system);
    const bool with_envelope = system->envelope != 0;
    void *block = allocate(with_envelope ? envelope_offset(size) + sizeof(Envelope)
                                         : kBufferOffset + static_cast<std::size_t>(size));
    auto *record = static_cast<BmiMessage *>(block);
    *message = record;
    if (record == nullptr)
        return BMI_E_NO_MEMORY;
    // Only the record is cleared; the message storage is written before it
    // is read.
    std::memset(record, 0, sizeof *record);
    record->system = system;
    record->length = 0;
    record->available = size - kReservedBytes;
    record->verdict.length = 0;
    record->verdict.body[0] = '\0'; // every verdict call may hand it out
    record->recipients = nullptr;
    record->tcp_sd = -1;
    record->tls = nullptr;
    record->buffer = static_cast<char *>(block) + kBufferOffset;
    record->error_message.length = 0;
    record->answer_by = 0; // no connect yet
    record->reserve_used = false;
    record->envelope = with_envelope ? start_envelope(block, size) : nullptr;
    set_verdict_user(*record, text_of(system->username)); // one group, USERNAME's, until bmiEndBody groups them
    record->user_chosen = false;
    record->body_ended = false;
    record->next_verdict = nullptr;
    record->more_verdicts = nullptr;
    return 0;
}

BMI_EXPORT BmiError bmiFreeMessage(BmiMessage *message)
{
    if (message == nullptr)
        return 0;
    if (mtacli::logs_progress(*message->system))
        debug_write_line("Freeing SpamAssassin message context\n");
    dispose_vstringl_list(&message->recipients);
    // Open when bmiEndBody succeeded and bmiEndMessage never came.
    mtacli::adopt_connection(*message).reset();
    mtacli::count_request_end(*message, mtacli::RequestEnd::abandoned);
    mtacli::release_user_groups(*message);
    mtacli::release(message);
    return 0;
}

BMI_EXPORT BmiError bmiProcessConnection(const char *ip_dotted_quad, BmiMessage *message)
{
    if (message == nullptr)
        return BMI_E_BAD_ARGUMENT;
    const bool verbose = mtacli::logs_progress(*message->system);
    if (message->envelope == nullptr) {
        if (verbose)
            debug_write_line("SpamAssassin connection info (not used): %s\n", mtacli::printable(ip_dotted_quad));
        return 0;
    }
    if (verbose)
        debug_write_line("SpamAssassin connection info: %s\n", mtacli::printable(ip_dotted_quad));
    mtacli::note_client(*message->envelope, ip_dotted_quad, verbose);
    return 0;
}

BMI_EXPORT BmiError bmiProcessFROM(const char *envelopeFrom, BmiMessage *message)
{
    if (message == nullptr)
        return BMI_E_BAD_ARGUMENT;
    const bool verbose = mtacli::logs_progress(*message->system);
    if (message->envelope == nullptr) {
        if (verbose)
            debug_write_line("SpamAssassin envelope from (not used): %s\n", mtacli::printable(envelopeFrom));
        return 0;
    }
    if (verbose)
        debug_write_line("SpamAssassin envelope from: %s\n", mtacli::printable(envelopeFrom));
    mtacli::note_sender(*message->envelope, envelopeFrom, verbose);
    return 0;
}

// The optin is accepted and never read.
BMI_EXPORT BmiError bmiAccumulateTO(const char *recipient, const BmiOptin *, BmiMessage *message)
{
    if (message == nullptr || recipient == nullptr)
        return BMI_E_BAD_ARGUMENT;
    // Logged before the node is sought, so it stands even when none comes.
    if (mtacli::logs_progress(*message->system))
        debug_write_line("SpamAssassin recipient: %s\n", recipient);

    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    if (node == nullptr)
        return BMI_E_NO_MEMORY;
    node->index = message; // the verdict calls reach the system through it
    initstrings(&node->val, recipient);
    node->val.body[node->val.length] = '\0';
    node->link = message->recipients;
    message->recipients = node;
    // Only a recipient the list holds reaches the envelope.
    if (message->envelope != nullptr)
        mtacli::note_recipient(*message->envelope, recipient, mtacli::logs_progress(*message->system));
    return 0;
}

BMI_EXPORT BmiError bmiEndTO(BmiMessage *message) { return message == nullptr ? BMI_E_BAD_ARGUMENT : 0; }

BMI_EXPORT BmiError bmiAccumulateHeaders(const char *buffer, unsigned length, BmiMessage *message)
{
    return mtacli::accumulate(buffer, length, message);
}

// The CR LF that ends the header, each byte only while room is free; the
// reserve is not touched here.
BMI_EXPORT BmiError bmiEndHeaders(BmiMessage *message)
{
    if (message == nullptr)
        return BMI_E_BAD_ARGUMENT;
    mtacli::append_byte_if_room(*message, '\r');
    mtacli::append_byte_if_room(*message, '\n');
    return 0;
}

BMI_EXPORT BmiError bmiAccumulateBody(const char *buffer, unsigned length, BmiMessage *message)
{
    return mtacli::accumulate(buffer, length, message);
}
