// options_review.cpp - the mistakes a mail administrator makes in the
// options file.
#include "options_review.h"

#include "host_list.h"
#include "milter_envelope.h"
#include "quiet_log.h"
#include "terminal_text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

namespace bmicheck {
namespace {

// Reviews an options file and prints the result. review_options runs a Reviewer, which groups the
// file's entries by known key, works out the value that applies to each setting, and then checks
// values against one another, against Postfix's wait and against DNS. The later checks read the
// tables the earlier steps filled, so the order inside run matters. Mistakes are gathered as
// findings with a line number, 0 standing for no particular line, and format_review turns
// settings, recipient mapping and findings into text.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Changes a to z and nothing else, whatever the locale, so key matching does not depend on the
// administrator's environment.
std::string upper_case(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), upper);
    return out;
}

// Matches a key in any letter case, by comparing its upper-case form with the table's spelling.
// Null means the key is unknown.
const mtacli::SettingSpec *find_spec(std::string_view key)
{
    std::string wanted = upper_case(key);
    for (const mtacli::SettingSpec &spec : mtacli::kSettings)
        if (spec.key == wanted)
            return &spec;
    return nullptr;
}

// Levenshtein distance: the fewest single-character insertions, deletions and replacements that
// turn `a` into `b`. Two swapped letters count as two edits, so "HSOT" is 2 away from "HOST".
std::size_t edit_distance(std::string_view a, std::string_view b)
{
    // One row of the usual table is enough. After round i, row[j] is the distance between the
    // first i characters of `a` and the first j of `b`; at the start that is j insertions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); i++) {
        // The value up and to the left of the current cell, saved because row[0] is overwritten
        // next.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); j++) {
            // Still the previous round's value; it becomes the diagonal of the next column once
            // this cell is written.
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known key an unknown one was probably meant to be, or empty.
std::string_view likely_key(std::string_view unknown)
{
    std::string wanted = upper_case(unknown);
    std::string_view best;
    std::size_t best_distance = 3; // farther than two edits is a guess
    for (const mtacli::SettingSpec &spec : mtacli::kSettings) {
        std::size_t distance = edit_distance(wanted, spec.key);
        // Strictly less, so of several keys equally close the first in the table is suggested, and
        // a distance of 3 or more suggests nothing.
        if (distance < best_distance) {
            best = spec.key;
            best_distance = distance;
        }
    }
    return best;
}

// "options file PATH line N: TEXT" as the reader logs it.
Finding complaint_finding(const std::string &path, const std::string &complaint)
{
    // The path is matched as a whole, so one that itself contains " line " does not confuse the
    // split.
    std::string prefix = "options file " + path + " line ";
    if (!complaint.starts_with(prefix))
        return {0, complaint};
    std::string_view rest = std::string_view(complaint).substr(prefix.size());
    int line = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
    std::string_view after(end, static_cast<std::size_t>(rest.data() + rest.size() - end));
    if (error != std::errc{} || !after.starts_with(": "))
        return {0, complaint};
    return {line, std::string(after.substr(2))};
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string line_list(const std::vector<const option *> &entries)
{
    std::string out;
    for (const option *entry : entries)
        out += (out.empty() ? "" : ", ") + std::to_string(option_line(entry));
    return out;
}

// The plug-in's resolver decides, so a text it would not send to a name
// server ("1.2.3.4.5", "[bad]") is not sent from here either.
bool resolves(const std::string &name)
{
    int error = 0;
    return zel_gethostbyname(name.c_str(), &error) != nullptr;
}

// The state of one review. run moves the result out at its end, so an object serves for a single
// run.
class Reviewer {
public:
    Reviewer(const hostkit::OptionsFile &file, std::optional<int64_t> postfix_wait)
        : file_(file), postfix_wait_(postfix_wait)
    {
    }

    OptionsReview run()
    {
        // The reader's own complaints: malformed lines, values cut.
        for (const std::string &complaint : file_.reader_complaints)
            review_.warnings.push_back(complaint_finding(file_.path, complaint));
        // Without a list there are no entries to go through, and the reader's complaints are the
        // whole review. The std::move is needed because review_ is a member, which a plain return
        // would copy.
        if (!file_.list)
            return std::move(review_);
        // Comes first because winner looks into the table filled here. The settings loop after it
        // fills effective_, which the combination checks read.
        walk_entries();
        for (const mtacli::SettingSpec &spec : mtacli::kSettings)
            review_setting(spec);
        check_combinations();
        check_recipient_mapping();
        // Findings without a line sort last, as if on line INT32_MAX. The sort is stable, so those
        // on the same line keep the order in which they were found.
        std::stable_sort(review_.warnings.begin(), review_.warnings.end(), [](const Finding &a, const Finding &b) {
            return (a.line == 0 ? INT32_MAX : a.line) < (b.line == 0 ? INT32_MAX : b.line);
        });
        return std::move(review_);
    }

private:
    void warn(int line, std::string text) { review_.warnings.push_back({line, std::move(text)}); }

    void walk_entries()
    {
        for (const option *entry = option_first(file_.list->head()); entry != nullptr; entry = option_next(entry)) {
            std::string_view key = option_key(entry);
            const mtacli::SettingSpec *spec = find_spec(key);
            if (spec == nullptr) {
                std::string text = "unknown key " + quoted(key) + " is ignored";
                if (std::string_view guess = likely_key(key); !guess.empty())
                    text += " (did you mean " + std::string(guess) + "?)";
                warn(option_line(entry), text);
                continue;
            }
            // Filed under the table's spelling, so "host" and "HOST" count as the same key set
            // twice.
            entries_of_key_[spec->key].push_back(entry);
        }
        // Runs after the whole walk, when the number of entries and the last one are known. The
        // warning goes to the line that wins.
        for (const auto &[key, entries] : entries_of_key_) {
            if (entries.size() == 1)
                continue;
            int last = option_line(entries.back());
            warn(last, std::string(key) + " is set " + std::to_string(entries.size()) + " times (lines " +
                           line_list(entries) + "); line " + std::to_string(last) + " wins");
        }
    }

    // The entry the plug-in reads for `key` (the last one), or null.
    const option *winner(std::string_view key) const
    {
        // A vector in this map comes into being with its first entry, so back() has something to
        // return.
        auto found = entries_of_key_.find(key);
        return found != entries_of_key_.end() ? found->second.back() : nullptr;
    }

    // The text the plug-in takes for `spec`: the file's value or the default.
    std::string text_of(const mtacli::SettingSpec &spec) const
    {
        const option *entry = winner(spec.key);
        return entry != nullptr ? option_value(entry) : std::string(spec.text_default);
    }

    void review_setting(const mtacli::SettingSpec &spec)
    {
        EffectiveSetting setting;
        setting.spec = &spec;
        const option *entry = winner(spec.key);
        int line = entry != nullptr ? option_line(entry) : 0;
        setting.source = line > 0 ? "line " + std::to_string(line) : "default";

        if (mtacli::is_number(spec.kind)) {
            const int32_t default_value = file_.default_number(spec);
            int32_t value = default_value;
            if (line > 0) {
                // No value here means the entry's text is not a whole number: the default stays in
                // force, and `source` says so in place of the line.
                if (const std::optional<int32_t> set = file_.number_if_set(spec))
                    value = *set;
                else {
                    warn(line, std::string(spec.key) + "=" + option_value(entry) +
                                   " is not a whole number; the default " + std::to_string(default_value) + " applies");
                    setting.source = "default (line " + std::to_string(line) + " is not a number)";
                }
            }
            // A default is checked too, not just a value from the file.
            check_integer(spec, value, line);
            setting.shown = std::to_string(value);
            // Stored for each numeric setting, defaults included, so the checks that combine
            // settings find what applies.
            effective_[spec.key] = value;
        } else {
            std::string value = text_of(spec);
            // A secret's value stays out of the shown text; the review tells just whether there is
            // one.
            setting.shown = spec.secret ? (value.empty() ? "(empty)" : "(set, hidden)") : quoted(value);
            // This is about a missing entry. A HOST that is present but empty is caught by
            // check_host.
            if (spec.required && entry == nullptr)
                warn(0, std::string(spec.key) + " is not set: the plug-in will not start without it");
        }
        review_.settings.push_back(std::move(setting));
    }

    // The range and what comes of a value outside it are the table's.
    void check_integer(const mtacli::SettingSpec &spec, int32_t value, int line)
    {
        // Both ends of the range and the wording of the warning come from the table, so a new
        // numeric setting needs no code here unless it brings a new effect.
        if (spec.in_range(value))
            return;
        std::string text = std::string(spec.key) + "=" + std::to_string(value) + " " + std::string(spec.outside);
        switch (spec.effect) {
        case mtacli::OutOfRange::accepted:
        case mtacli::OutOfRange::raised_to_low: // `outside` says what it acts as
            break;
        case mtacli::OutOfRange::cut_to_16_bits:
            text += "; the plug-in would use port " + std::to_string(mtacli::port_in_use(value));
            break;
        case mtacli::OutOfRange::buffer_room:
            text += ": only the first " + std::to_string(mtacli::message_bytes_kept(value)) +
                    " bytes of each message are checked";
            break;
        }
        warn(line, text);
    }

    void check_combinations()
    {
        // find_spec's result is used without a null check, so each key named in this function must
        // be in the settings table.
        auto text = [&](std::string_view key) { return text_of(*find_spec(key)); };
        auto line = [&](std::string_view key) { return option_line(winner(key)); };
        if (!text("SOCKS_PASSWORD").empty() && text("SOCKS_USERNAME").empty())
            warn(line("SOCKS_PASSWORD"), "SOCKS_PASSWORD is set but SOCKS_USERNAME is not: the password is never sent");
        if (!text("SOCKS_USERNAME").empty() && text("SOCKS_HOST").empty())
            warn(line("SOCKS_USERNAME"), "SOCKS_USERNAME is set but SOCKS_HOST is not: no SOCKS server is used");
        check_postfix_wait();
        check_in_flight_wait();
        // The plug-in follows ENVELOPE in any host; only bmimilter refuses it.
        if (const std::optional<int32_t> envelope = hostkit::envelope_bmimilter_refuses(file_))
            warn(line("ENVELOPE"), "ENVELOPE=" + std::to_string(*envelope) +
                                       ": bmimilter refuses to start on this file, as it gives spamd the envelope "
                                       "itself; set ENVELOPE=0 where bmimilter uses it");
        if (const option *host = winner("HOST")) {
            const std::string text = file_.text("HOST"); // by length, a NUL inside kept
            // A list is checked entry by entry, a single host by rules of its own.
            if (mtacli::is_host_list(text))
                check_host_list(text, option_line(host));
            else
                check_host(text, option_line(host));
        }
    }

    // The warnings of a mapping the plug-in refuses, at the options line
    // that causes it; the map's own lines are listed with the mapping.
    void check_recipient_mapping()
    {
        // A reference into the result, so what is read here is also what format_review prints.
        RecipientMapping &mapping = review_.recipients;
        mapping = review_recipient_mapping(file_);
        const int form_line = option_line(winner("USER_BY_RECIPIENT"));
        const int file_line = option_line(winner("USER_MAP_FILE"));
        const std::string stops = ": the plug-in will not start";
        switch (mapping.form) {
        // An unknown form stops the plug-in by itself, so the map file is not looked at any
        // further.
        case mtacli::RecipientUserForm::unknown:
            warn(form_line,
                 "USER_BY_RECIPIENT=" + mapping.form_text + " is none of address, local_part, domain and map" + stops);
            return;
        case mtacli::RecipientUserForm::map:
            break;
        default:
            if (winner("USER_MAP_FILE") != nullptr)
                warn(file_line, "USER_MAP_FILE is set, but USER_BY_RECIPIENT is not map: the file is not read");
            return;
        }
        // Just the first cause that applies is reported: no file named, then a file that cannot be
        // read, then mistakes inside it.
        if (mapping.map_file.empty())
            warn(form_line, "USER_BY_RECIPIENT=map needs USER_MAP_FILE" + stops);
        else if (!mapping.map_read)
            warn(file_line, "USER_MAP_FILE " + mapping.map_file + " " + mapping.map_unreadable + stops);
        else if (!mapping.mistakes.empty())
            warn(file_line, "USER_MAP_FILE " + mapping.map_file + " has " + std::to_string(mapping.mistakes.size()) +
                                (mapping.mistakes.size() == 1 ? " mistake" : " mistakes") + " (listed above)" + stops);
    }

    // IN_FLIGHT_WAIT acts only with MAX_IN_FLIGHT, and within CONNECT_TIMEOUT.
    void check_in_flight_wait()
    {
        const option *wait = winner("IN_FLIGHT_WAIT");
        if (wait == nullptr)
            return;
        // Zero or less means there is no limit on messages in flight, so nothing would ever wait
        // for a place.
        if (effective_["MAX_IN_FLIGHT"] <= 0) {
            warn(option_line(wait), "IN_FLIGHT_WAIT is set but MAX_IN_FLIGHT is not: no message waits");
            return;
        }
        const int32_t connect_timeout = effective_["CONNECT_TIMEOUT"];
        const int32_t wait_ms = effective_["IN_FLIGHT_WAIT"];
        // IN_FLIGHT_WAIT is in milliseconds and CONNECT_TIMEOUT in seconds: with 5 s, a wait of
        // 5000 passes and 6000 is reported. The product is taken in 64 bits because a large
        // timeout times 1000 does not fit in 32.
        if (connect_timeout > 0 && int64_t{wait_ms} > int64_t{connect_timeout} * 1000)
            warn(option_line(wait), "IN_FLIGHT_WAIT=" + std::to_string(wait_ms) +
                                        " is longer than CONNECT_TIMEOUT=" + std::to_string(connect_timeout) +
                                        ": a message waits for a daemon at most CONNECT_TIMEOUT");
    }

    // The plug-in gives one message CONNECT_TIMEOUT for the whole connect,
    // every daemon of a pool tried included, and TIMEOUT from its end; a
    // milter on it answers Postfix no sooner.
    void check_postfix_wait()
    {
        // Without a known Postfix wait there is nothing to compare with.
        if (!postfix_wait_)
            return;
        const int32_t timeout = effective_["TIMEOUT"];
        const int32_t connect_timeout = effective_["CONNECT_TIMEOUT"];
        const std::string postfix =
            "Postfix waits " + std::to_string(*postfix_wait_) + " s for a milter's answer (milter_content_timeout)";
        // A value of zero or less sets no bound, so a sum would mean nothing. If both are
        // unbounded, TIMEOUT is the one named.
        if (timeout <= 0 || connect_timeout <= 0) {
            const char *unbounded = timeout <= 0 ? "TIMEOUT" : "CONNECT_TIMEOUT";
            warn(option_line(winner(unbounded)), unbounded + std::string(" sets no bound, but ") + postfix);
            return;
        }
        const int line = option_line(winner("TIMEOUT"));
        // Added in 64 bits so that two large settings cannot overflow. With 290 and 30 the sum is
        // 320, which is reported against a wait of 300.
        const int64_t longest = int64_t{timeout} + connect_timeout;
        if (longest <= *postfix_wait_)
            return;
        warn(line, "TIMEOUT=" + std::to_string(timeout) + " and CONNECT_TIMEOUT=" + std::to_string(connect_timeout) +
                       " let one message take up to " + std::to_string(longest) + " s, but " + postfix +
                       ": keep their sum below it (a minute and a few seconds suit a milter)");
    }

    // Every entry of a pool, read and resolved as the plug-in will.
    void check_host_list(const std::string &host, int line)
    {
        mtacli::HostEntry entries[mtacli::kMostHostEntries];
        // The count can be larger than the array, so the loop below stops at whichever is smaller.
        const int count = mtacli::split_host_list(host, entries, mtacli::kMostHostEntries);
        if (count > mtacli::kMostHostEntries)
            warn(line, "HOST lists " + std::to_string(count) + " entries; the plug-in takes at most " +
                           std::to_string(mtacli::kMostHostEntries) + " and will not start");
        for (int i = 0; i < std::min(count, mtacli::kMostHostEntries); i++) {
            const mtacli::HostEntry &entry = entries[i];
            const std::string text(entry.text);
            const std::string where = "HOST=" + host + ": the entry \"" + text + "\" ";
            // An entry that cannot be read gets this one warning and is not looked up.
            if (!entry.valid) {
                warn(line, where + "cannot be read (an address, a name or a path, with a port of 1..65535), so it "
                                   "does not resolve: the plug-in will not start");
                continue;
            }
            // A socket path needs no name lookup; the one thing to check is that no SOCKS server
            // stands in the way.
            if (entry.form == mtacli::HostEntryForm::local_socket) {
                if (!text_of(*find_spec("SOCKS_HOST")).empty())
                    warn(line, where + "is a local socket, which SOCKS_HOST cannot reach: the plug-in will not start");
                continue;
            }
            if (entry.form == mtacli::HostEntryForm::srv) {
                // Room for one record is enough, as the question is whether there are any. The
                // deadline keeps a silent name server from holding up the review.
                zel_dns_daemon records[1];
                if (zel_dns_resolve_srv_by(file_.text("DNS_SERVER").c_str(), std::string(entry.host).c_str(), records,
                                           1, nullptr, zel_deadline_after(5), nullptr) <= 0)
                    warn(line, where + "has no SRV records the DNS gives: the plug-in will not start");
                continue;
            }
            // One address suffices to show that the name resolves; the address itself is not used.
            sockaddr_storage found[1];
            int error = 0;
            if (zel_resolve_stream(std::string(entry.host).c_str(), 1, found, 1, &error) <= 0)
                warn(line, where + "does not resolve: the plug-in will not start");
        }
        // A long connect timeout is reported for a pool of several daemons, not for a list with
        // one entry. The warning goes to the timeout's own line, not to HOST's.
        const auto connect_timeout = effective_.find("CONNECT_TIMEOUT");
        if (count > 1 && connect_timeout != effective_.end() && connect_timeout->second > kLongConnectTimeout)
            warn(option_line(winner("CONNECT_TIMEOUT")),
                 "CONNECT_TIMEOUT=" + std::to_string(connect_timeout->second) +
                     " lets one daemon of the pool that does not answer hold a message that long; a few seconds "
                     "suffice on a local network");
    }

    void check_host(const std::string &host, int line)
    {
        if (host.empty()) {
            warn(line, "HOST is empty: the plug-in will not start");
            return;
        }
        // As in the plug-in: no C string holds the whole text, so neither
        // the address reader nor the resolver could be asked about it.
        if (host.find('\0') != std::string::npos) {
            warn(line, "HOST=" + host + " holds a NUL byte, so it names no host: the plug-in will not start");
            return;
        }
        if (mtacli::host_form(host) == mtacli::HostForm::address_literal) {
            // blank_brackets changes the text in place, so it works on a copy; the lookup and the
            // warning below still use the text as written.
            std::string address = host;
            mtacli::blank_brackets(address.data(), address.data() + address.size());
            // INADDR_NONE is the answer for text that is not an IPv4 address; anything else
            // settles the matter without a lookup.
            if (zel_inet_addr(address.c_str()) != INADDR_NONE)
                return;
            // The plug-in then takes the text for a name.
            if (!resolves(host))
                warn(line, "HOST=" + host + " is neither an IPv4 address nor a name that resolves");
            return;
        }
        if (!resolves(host))
            warn(line, "HOST=" + host + " does not resolve to an IPv4 address: the plug-in will not start");
    }

    // Connects that take longer than this are a dead host, in a pool.
    static constexpr int32_t kLongConnectTimeout = 30;

    // Held by reference, so the options file must outlive the Reviewer; the temporary in
    // review_options meets that.
    const hostkit::OptionsFile &file_;
    // In seconds, like TIMEOUT and CONNECT_TIMEOUT; empty when no wait was given.
    const std::optional<int64_t> postfix_wait_;
    OptionsReview review_;
    // Filled by review_setting, so reading it before the settings loop has run would yield zeros
    // through operator[].
    std::map<std::string_view, int32_t> effective_; // the integers as the plug-in takes them
    // Each known key's entries in file order; the last one counts.
    std::map<std::string_view, std::vector<const option *>> entries_of_key_;
};

} // namespace

OptionsReview review_options(const hostkit::OptionsFile &file, std::optional<int64_t> postfix_wait)
{
    std::vector<std::string> lookup_complaints; // restated by the review in its own words
    OptionsReview review;
    {
        // Collects what the lookups log while the review runs. The block ends its life before the
        // function returns, so logging is diverted for the review alone.
        hostkit::QuietLog quiet(&lookup_complaints);
        review = Reviewer(file, postfix_wait).run();
    }
    return review;
}

std::string format_review(const std::string &path, const OptionsReview &review)
{
    std::string out = "Options file " + hostkit::terminal_safe(path) + "\n";
    for (const EffectiveSetting &setting : review.settings) {
        char row[512];
        // What may hold the file's own text goes through terminal_safe; `source` does not, being
        // built here from fixed words and numbers. The widths pad short columns and do not cut
        // long ones.
        std::snprintf(row, sizeof row, "  %-20s %-24s %s\n", std::string(setting.spec->key).c_str(),
                      hostkit::terminal_safe(setting.shown).c_str(), setting.source.c_str());
        out += row;
    }
    // Printed ahead of the warnings, because the one about mistakes in the map file says they are
    // "listed above".
    out += format_recipient_mapping(review.recipients);
    if (review.warnings.empty()) {
        out += "No mistakes found in the options file.\n";
        return out;
    }
    out += std::to_string(review.warnings.size()) + (review.warnings.size() == 1 ? " warning:\n" : " warnings:\n");
    for (const Finding &finding : review.warnings)
        out += "  " + (finding.line > 0 ? "line " + std::to_string(finding.line) + ": " : std::string()) +
               hostkit::terminal_safe(finding.text) + "\n";
    return out;
}

} // namespace bmicheck
