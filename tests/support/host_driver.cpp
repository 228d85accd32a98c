#include "host_driver.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "plugin_system.h"
#include "records.h"
#include "test_support.h"

namespace testing_support {

namespace {

// Split a message at its first empty line (LF LF or CR LF CR LF).
HostMessage split_message(std::string_view raw)
{
    HostMessage message;
    std::size_t cut = std::string_view::npos;
    std::size_t skip = 0;
    for (std::size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '\n')
            continue;
        if (raw.substr(i + 1, 1) == "\n") {
            cut = i + 1;
            skip = 1;
            break;
        }
        if (raw.substr(i + 1, 2) == "\r\n") {
            cut = i + 1;
            skip = 2;
            break;
        }
    }
    if (cut == std::string_view::npos) {
        message.header = std::string(raw);
        return message;
    }
    message.header = std::string(raw.substr(0, cut));
    message.body = std::string(raw.substr(cut + skip));
    return message;
}

// `raw` with every bare LF turned into CR LF.
std::string with_crlf(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size() + raw.size() / 32);
    for (std::size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r'))
            out += '\r';
        out += raw[i];
    }
    return out;
}

// A file under the source tree, e.g. "examples/messages/gtube.eml".
std::string read_source_file(std::string_view relative_path)
{
    std::ifstream in(std::string(MTACLI_SOURCE_DIR) + "/" + std::string(relative_path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}


// Hand `text` to `accumulate` in pieces of `piece` bytes (all at once for
// 0), as a host passes on what it receives; one code per call.
template <typename Accumulate>
std::vector<BmiError> feed(std::string_view text, std::size_t piece, Accumulate accumulate)
{
    std::vector<BmiError> codes;
    if (piece == 0)
        piece = std::max<std::size_t>(text.size(), 1);
    std::size_t at = 0;
    do {
        const std::string_view part = text.substr(at, piece);
        codes.push_back(accumulate(part.data(), static_cast<unsigned>(part.size())));
        at += part.size();
    } while (at < text.size());
    return codes;
}

bool all_zero(const std::vector<BmiError> &codes)
{
    return std::all_of(codes.begin(), codes.end(), [](BmiError c) { return c == 0; });
}

// "3 calls: 0,0,0", or for many calls only the ones that failed.
std::string join_codes(const std::vector<BmiError> &codes)
{
    std::string out = std::to_string(codes.size()) + (codes.size() == 1 ? " call:" : " calls:");
    const bool list_all = codes.size() <= 8;
    int failed = 0;
    for (std::size_t i = 0; i < codes.size(); i++) {
        if (list_all)
            out += (i == 0 ? " " : ",") + std::to_string(codes[i]);
        else if (codes[i] != 0 && failed++ < 8)
            out += " #" + std::to_string(i) + "=" + std::to_string(codes[i]);
    }
    if (!list_all && failed == 0)
        out += " all 0";
    return out;
}

} // namespace

HostMessage sample_message(std::string_view name)
{
    return split_message(with_crlf(read_source_file("examples/messages/" + std::string(name))));
}

std::string submitted_bytes(const HostMessage &message)
{
    return message.header + "\r\n" + message.body;
}

bool HostRun::exchange_succeeded() const
{
    return init_message == 0 && process_connection == 0 && process_from == 0 && all_zero(accumulate_to) &&
           end_to == 0 && all_zero(accumulate_headers) && end_headers == 0 && all_zero(accumulate_body) &&
           end_body == 0 && end_message == 0;
}

std::string HostRun::summary() const
{
    std::ostringstream out;
    out << "init_message=" << init_message << " connection=" << process_connection << " from=" << process_from
        << " to=[" << join_codes(accumulate_to) << "] end_to=" << end_to << " headers=["
        << join_codes(accumulate_headers) << "] end_headers=" << end_headers << " body=["
        << join_codes(accumulate_body) << "] end_body=" << end_body << " (" << end_body_error
        << ") end_message=" << end_message << " (" << end_message_error << ") destination="
        << (destination ? "'" + *destination + "'" : std::string("null")) << " default=" << destination_is_default
        << " verdict_line=" << (verdict_line ? "'" + *verdict_line + "'" : std::string("null"));
    return out.str();
}

HostRun run_message(BmiSystem *system, const HostMessage &message)
{
    HostRun run;
    BmiMessage *handle = nullptr;
    run.init_message = bmiInitMessage(system, &handle);
    if (run.init_message != 0 || handle == nullptr)
        return run;

    run.process_connection = bmiProcessConnection(message.client_address.c_str(), handle);
    run.process_from = bmiProcessFROM(message.envelope_from.c_str(), handle);
    for (const std::string &recipient : message.recipients)
        run.accumulate_to.push_back(bmiAccumulateTO(recipient.c_str(), nullptr, handle));
    run.end_to = bmiEndTO(handle);
    run.accumulate_headers = feed(message.header, message.header_piece, [&](const char *data, unsigned length) {
        return bmiAccumulateHeaders(data, length, handle);
    });
    run.end_headers = bmiEndHeaders(handle);
    run.accumulate_body = feed(message.body, message.body_piece, [&](const char *data, unsigned length) {
        return bmiAccumulateBody(data, length, handle);
    });
    using Clock = std::chrono::steady_clock;
    const auto seconds_since = [](Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    auto started = Clock::now();
    run.end_body = bmiEndBody(handle);
    run.end_body_seconds = seconds_since(started);
    run.end_body_error = error_text(handle);
    // The one look inside the record: which descriptor the connection is.
    run.connection_opened = handle->tcp_sd >= 0;
    const DescriptorIdentity connection = identify_descriptor(handle->tcp_sd);
    started = Clock::now();
    run.end_message = bmiEndMessage(handle);
    run.end_message_seconds = seconds_since(started);
    run.end_message_error = error_text(handle);
    run.connection_left_open = run.connection_opened && !descriptor_was_closed(connection);

    const BmiVerdict *verdict = nullptr;
    run.first_verdict = bmiAccessFirstVerdict(handle, &verdict);
    run.first_verdict_is_message = verdict == handle;
    const BmiVerdict *next = handle; // must be overwritten with null
    run.next_verdict = bmiAccessNextVerdict(handle, verdict, &next);
    run.next_verdict_is_null = next == nullptr;

    if (verdict != nullptr) {
        if (const char *destination = bmiVerdictAccessDestination(verdict))
            run.destination = destination;
        run.destination_is_default = bmiVerdictDestinationIsDefault(verdict);
        run.verdict_error = bmiVerdictError(verdict);
        // Bounded by the recipients handed in, so a broken list cannot loop.
        const BmiRecipient *recipient = bmiVerdictAccessFirstRecipient(verdict);
        for (std::size_t n = 0; recipient != nullptr && n <= message.recipients.size(); n++) {
            const char *address = bmiRecipientAccessAddress(recipient);
            run.recipients.push_back(address != nullptr ? address : "<null>");
            recipient = bmiVerdictAccessNextRecipient(verdict, recipient);
        }
        char *line = nullptr;
        run.create_str = bmiCreateStrFromVerdict(verdict, &line);
        if (line != nullptr) {
            run.verdict_line = line;
            bmiFreeStr(line);
        }
    }

    run.free_message = bmiFreeMessage(handle);
    return run;
}

} // namespace testing_support
