// options_review.cpp - reading the options file with the host's reader
// and finding the mistakes a mail administrator makes in it.
#include "options_review.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

namespace bmicheck {
namespace {

constexpr int32_t kTypicalMessageBytes = 64 * 1024;

// Points the debug log at /dev/null and collects its lines while it lives.
class QuietLog {
public:
    explicit QuietLog(std::vector<std::string> *lines)
    {
        debug_open_file("/dev/null");
        debug_set_sink(&collect, lines);
    }
    ~QuietLog()
    {
        debug_set_sink(nullptr, nullptr);
        debug_open_file(nullptr);
    }
    QuietLog(const QuietLog &) = delete;
    QuietLog &operator=(const QuietLog &) = delete;

private:
    static void collect(const char *line, size_t length, void *context)
    {
        try {
            static_cast<std::vector<std::string> *>(context)->emplace_back(line, length);
        } catch (...) {
            // The log calls this from C; a lost complaint is all that happens.
        }
    }
};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_case(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), upper);
    return out;
}

const mtacli::SettingSpec *find_spec(std::string_view key)
{
    std::string wanted = upper_case(key);
    for (const mtacli::SettingSpec &spec : mtacli::kSettings)
        if (spec.key == wanted)
            return &spec;
    return nullptr;
}

std::size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); i++) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); j++) {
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
        if (distance < best_distance) {
            best = spec.key;
            best_distance = distance;
        }
    }
    return best;
}

vstring key_string(std::string_view key)
{
    vstring out{};
    std::string text(key);
    initstrings(&out, text.c_str());
    return out;
}

// "options file PATH line N: TEXT" as the reader logs it.
Finding complaint_finding(const std::string &path, const std::string &complaint)
{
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

std::string line_list(const std::vector<int> &lines)
{
    std::string out;
    for (int line : lines)
        out += (out.empty() ? "" : ", ") + std::to_string(line);
    return out;
}

bool is_literal_start(char c) { return std::strchr("0123456789.[]", c) != nullptr && c != '\0'; }

bool resolves(const std::string &name)
{
    int error = 0;
    return zel_gethostbyname(name.c_str(), &error) != nullptr;
}

std::string prefix_of_field(option **list)
{
    std::string field = "Spam-Test";
    vstring key = key_string("FIELD");
    vstring value{};
    if (get_option_string(list, &key, &value))
        field.assign(value.body, static_cast<std::size_t>(std::clamp<int32_t>(value.length, 0, VSTRING_MAX)));
    std::size_t first = field.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    field = field.substr(first, field.find_last_not_of(" \t") - first + 1);
    if (!field.ends_with(':'))
        field += ':';
    return field + ' ';
}

class Reviewer {
public:
    explicit Reviewer(const OptionsFile &file) : file_(file) {}

    OptionsReview run()
    {
        // The reader's own complaints: malformed lines, values cut.
        for (const std::string &complaint : file_.reader_complaints)
            review_.warnings.push_back(complaint_finding(file_.path, complaint));
        if (!file_.list)
            return std::move(review_);
        walk_entries();
        for (const mtacli::SettingSpec &spec : mtacli::kSettings)
            review_setting(spec);
        check_combinations();
        std::stable_sort(review_.warnings.begin(), review_.warnings.end(), [](const Finding &a, const Finding &b) {
            return (a.line == 0 ? INT32_MAX : a.line) < (b.line == 0 ? INT32_MAX : b.line);
        });
        return std::move(review_);
    }

private:
    void warn(int line, std::string text) { review_.warnings.push_back({line, std::move(text)}); }

    void walk_entries()
    {
        std::map<std::string, std::vector<int>> lines_of_key;
        for (const option *entry = option_first(file_.list->head()); entry != nullptr; entry = option_next(entry)) {
            std::string_view key = option_key(entry);
            int line = option_line(entry);
            const mtacli::SettingSpec *spec = find_spec(key);
            if (spec == nullptr) {
                std::string text = "unknown key " + quoted(key) + " is ignored";
                if (std::string_view guess = likely_key(key); !guess.empty())
                    text += " (did you mean " + std::string(guess) + "?)";
                warn(line, text);
                continue;
            }
            lines_of_key[std::string(spec->key)].push_back(line);
            line_of_[std::string(spec->key)] = line; // the last one wins
        }
        for (const auto &[key, lines] : lines_of_key)
            if (lines.size() > 1)
                warn(lines.back(), key + " is set " + std::to_string(lines.size()) + " times (lines " +
                                       line_list(lines) + "); line " + std::to_string(lines.back()) + " wins");
    }

    void review_setting(const mtacli::SettingSpec &spec)
    {
        EffectiveSetting setting;
        setting.spec = &spec;
        auto where = line_of_.find(std::string(spec.key));
        int line = where != line_of_.end() ? where->second : 0;
        setting.source = line > 0 ? "line " + std::to_string(line) : "default";
        vstring key = key_string(spec.key);

        if (spec.kind == mtacli::SettingKind::integer) {
            int32_t value = spec.int_default;
            if (line > 0 && !get_option_int(file_.list->head(), &key, &value)) {
                warn(line, std::string(spec.key) + "=" + text_value(spec.key) + " is not a whole number; the default " +
                               std::to_string(spec.int_default) + " applies");
                value = spec.int_default;
                setting.source = "default (line " + std::to_string(line) + " is not a number)";
            }
            check_integer(spec.key, value, line);
            setting.shown = std::to_string(value);
        } else {
            std::string value(spec.text_default);
            if (line > 0)
                value = text_value(spec.key);
            texts_[std::string(spec.key)] = {value, line};
            setting.shown = spec.secret ? (value.empty() ? "(empty)" : "(set, hidden)") : quoted(value);
            if (spec.required && line == 0) {
                review_.host_missing = true;
                warn(0, std::string(spec.key) + " is not set: the plug-in will not start without it");
            }
        }
        review_.settings.push_back(std::move(setting));
    }

    std::string text_value(std::string_view key_text)
    {
        vstring key = key_string(key_text);
        vstring value{};
        if (!get_option_string(file_.list->head(), &key, &value))
            return {};
        return std::string(value.body, static_cast<std::size_t>(std::clamp<int32_t>(value.length, 0, VSTRING_MAX)));
    }

    void check_integer(std::string_view key, int32_t value, int line)
    {
        std::string name(key);
        std::string setting = name + "=" + std::to_string(value);
        if ((key == "PORT" || key == "SOCKS_PORT") && (value < 1 || value > 65535)) {
            std::string text = setting + " is outside 1..65535";
            if (key == "PORT")
                text += "; the plug-in would use port " + std::to_string(static_cast<uint16_t>(value));
            warn(line, text);
        } else if (key == "MESSAGE_BUFFER_SIZE" && value < kTypicalMessageBytes) {
            int32_t kept = std::max<int32_t>(value, 2) - 2;
            warn(line, setting + " is smaller than a typical message (64 KiB): only the first " + std::to_string(kept) +
                           " bytes of each message are checked");
        } else if (key == "TIMEOUT" && value <= 0) {
            warn(line, setting + " lets the plug-in wait for ever on a daemon that does not answer");
        } else if (key == "MODE" && (value < 0 || value > 3)) {
            warn(line, setting + " is not one of the modes 0..3; it acts as mode 0");
        }
    }

    void check_combinations()
    {
        const auto &password = texts_["SOCKS_PASSWORD"];
        const auto &user = texts_["SOCKS_USERNAME"];
        const auto &socks_host = texts_["SOCKS_HOST"];
        if (!password.first.empty() && user.first.empty())
            warn(password.second, "SOCKS_PASSWORD is set but SOCKS_USERNAME is not: the password is never sent");
        if (!user.first.empty() && socks_host.first.empty())
            warn(user.second, "SOCKS_USERNAME is set but SOCKS_HOST is not: no SOCKS server is used");
        const auto &host = texts_["HOST"];
        if (host.second > 0)
            check_host(host.first, host.second);
    }

    void check_host(const std::string &host, int line)
    {
        if (host.empty()) {
            warn(line, "HOST is empty: the plug-in will not start");
            return;
        }
        if (is_literal_start(host.front())) {
            std::string address = host;
            std::replace(address.begin(), address.end(), '[', ' ');
            std::replace(address.begin(), address.end(), ']', ' ');
            if (zel_inet_addr(address.c_str()) != INADDR_NONE)
                return;
            // The plug-in then looks the text up as a name.
            if (!resolves(host))
                warn(line, "HOST=" + host + " is neither an IPv4 address nor a name that resolves");
            return;
        }
        if (!resolves(host))
            warn(line, "HOST=" + host + " does not resolve to an IPv4 address: the plug-in will not start");
    }

    const OptionsFile &file_;
    OptionsReview review_;
    std::map<std::string, int> line_of_;
    std::map<std::string, std::pair<std::string, int>> texts_; // value, line (0: default)
};

} // namespace

OptionsFile read_options_file(const std::string &path)
{
    OptionsFile file;
    file.path = path;
    if (path.size() > VSTRING_MAX) {
        file.open_error = "the path is longer than " + std::to_string(VSTRING_MAX) + " characters";
        return file;
    }
    vstring name{};
    initstrings(&name, path.c_str());
    os_file *handle = nullptr;
    int32_t error_class = 0;
    int32_t error_code = 0;
    QuietLog quiet(&file.reader_complaints);
    if (os_open_file(&handle, &name, readconfig, 0, &error_class, &error_code) <= 0) {
        file.open_error = error_code != 0 ? std::strerror(error_code) : "cannot be opened";
        return file;
    }
    file.list = std::make_unique<OptionList>();
    int32_t settings = read_options(handle, file.list->head(), mtacli::kOptionsIgnoreCase);
    os_close_file(handle);
    if (settings < 0) {
        file.open_error = "cannot be read";
        file.list.reset();
        return file;
    }
    std::size_t complaints = file.reader_complaints.size();
    file.field_prefix = prefix_of_field(file.list->head());
    file.reader_complaints.resize(complaints); // a look-up's own log lines are not the reader's
    return file;
}

OptionsReview review_options(const OptionsFile &file)
{
    std::vector<std::string> lookup_complaints; // restated by the review in its own words
    OptionsReview review;
    {
        QuietLog quiet(&lookup_complaints);
        review = Reviewer(file).run();
    }
    return review;
}

std::string format_review(const std::string &path, const OptionsReview &review)
{
    std::string out = "Options file " + path + "\n";
    for (const EffectiveSetting &setting : review.settings) {
        char row[512];
        std::snprintf(row, sizeof row, "  %-20s %-24s %s\n", std::string(setting.spec->key).c_str(),
                      setting.shown.c_str(), setting.source.c_str());
        out += row;
    }
    if (review.warnings.empty()) {
        out += "No mistakes found in the options file.\n";
        return out;
    }
    out += std::to_string(review.warnings.size()) + (review.warnings.size() == 1 ? " warning:\n" : " warnings:\n");
    for (const Finding &finding : review.warnings)
        out += "  " + (finding.line > 0 ? "line " + std::to_string(finding.line) + ": " : std::string()) +
               finding.text + "\n";
    return out;
}

} // namespace bmicheck
