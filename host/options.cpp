// options.cpp - the options-file reader.
//
// Syntax, one setting per line:
//   KEY=value      blanks (space, tab) around key and value are removed
//   ! or # first   the line is a comment, as is a line of blanks only
// Lines end in LF, CR LF or a lone CR; a last line without an end is read
// too, and a UTF-8 byte-order mark that opens the file is skipped (see
// option_lines.h).  The value is everything after the first '='; it may be
// empty.  A NUL byte is an ordinary byte of its line.
//
// Diagnostics go to the debug log whatever any debug level, each naming the
// file and line: a line without '=', an empty key or a key longer than a
// vstring holds (such a key could never be looked up) is skipped; a value
// longer than VSTRING_MAX is cut.  Nothing else in the file is lost.
//
// The list keeps every setting read, in file order, so that tools can
// report on the file; a key read again marks the earlier entries
// overridden, and a look-up answers with the last line of its key.
// Integers are an optional sign and decimal digits that fit 32 bits; any
// other value is logged with its key and line and counts as absent, so the
// caller's default applies.  Lines of any length are read whole.
//
// No exception leaves this file: running out of memory stops the reading
// with -1 (what was read stays in the list) and makes a look-up answer
// "absent".
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "blanks.h"
#include "files.h"
#include "mtahost.h"
#include "option_lines.h"

struct option {
    option *next = nullptr;
    std::string key;
    std::string value; // at most VSTRING_MAX characters
    std::shared_ptr<const std::string> file_name;
    int32_t line = 0;
    bool ignore_case = false;
    bool overridden = false;
};

namespace {

using mtahost::trimmed;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_key(std::string_view a, std::string_view b, bool ignore_case)
{
    if (a.size() != b.size())
        return false;
    if (!ignore_case)
        return a == b;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// The form under which a key is recognised as read again.
std::string key_identity(std::string_view key, bool ignore_case)
{
    std::string identity(key);
    if (ignore_case)
        std::transform(identity.begin(), identity.end(), identity.begin(), lower);
    return identity;
}

std::string_view view_of(const vstring *text)
{
    return {text->body, static_cast<size_t>(std::clamp<int32_t>(text->length, 0, VSTRING_MAX))};
}

class OptionsReader {
public:
    OptionsReader(os_file *file, option **list, bool ignore_case) : file_(file), list_(list), ignore_case_(ignore_case)
    {
    }

    int32_t read_all()
    {
        name_ = std::make_shared<const std::string>(file_->name);
        tail_ = list_;
        for (option *entry = *list_; entry != nullptr; entry = entry->next) {
            last_of_key_[key_identity(entry->key, ignore_case_)] = entry;
            tail_ = &entry->next;
        }
        mtahost::OptionLines lines(file_->stream);
        std::string_view line;
        int32_t line_number = 0;
        while (lines.next(&line)) {
            if (line_number < INT32_MAX)
                line_number++;
            read_line(line, line_number);
        }
        if (lines.failed()) {
            debug_write_line("options file %s: reading failed after line %d\n", name_->c_str(), line_number);
            return -1;
        }
        return settings_read_;
    }

private:
    void read_line(std::string_view line, int32_t line_number)
    {
        line = trimmed(line);
        if (line.empty() || line.front() == '!' || line.front() == '#')
            return;

        size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            skipped(line_number, "no '=' in line");
            return;
        }
        std::string_view key = trimmed(line.substr(0, equals));
        std::string_view value = trimmed(line.substr(equals + 1));
        if (key.empty()) {
            skipped(line_number, "empty key");
            return;
        }
        if (key.size() > VSTRING_MAX) {
            debug_write_line("options file %s line %d: key longer than %d characters, skipped\n", name_->c_str(),
                             line_number, VSTRING_MAX);
            return;
        }
        if (value.size() > VSTRING_MAX) {
            debug_write_line("options file %s line %d: value of %.*s longer than %d characters, cut\n", name_->c_str(),
                             line_number, static_cast<int>(key.size()), key.data(), VSTRING_MAX);
            value = value.substr(0, VSTRING_MAX);
        }
        append(key, value, line_number);
    }

    void skipped(int32_t line_number, const char *reason)
    {
        debug_write_line("options file %s line %d: %s, skipped\n", name_->c_str(), line_number, reason);
    }

    void append(std::string_view key, std::string_view value, int32_t line_number)
    {
        auto entry = std::make_unique<option>();
        entry->key = key;
        entry->value = value;
        entry->file_name = name_;
        entry->line = line_number;
        entry->ignore_case = ignore_case_;
        option *&earlier = last_of_key_[key_identity(key, ignore_case_)];
        // Linked only once nothing can throw any more, so the list never
        // holds a half-made entry.
        *tail_ = entry.release();
        // Entries before `earlier` were marked when it was read.
        if (earlier != nullptr)
            earlier->overridden = true;
        earlier = *tail_;
        tail_ = &(*tail_)->next;
        settings_read_++;
    }

    os_file *file_;
    option **list_;
    option **tail_ = nullptr;
    bool ignore_case_;
    std::shared_ptr<const std::string> name_;
    std::unordered_map<std::string, option *> last_of_key_;
    int32_t settings_read_ = 0;
};

// The entry that answers for `key`: the last one read.
const option *find_option(option *const *list, const vstring *key)
{
    if (list == nullptr || key == nullptr)
        return nullptr;
    std::string_view wanted = view_of(key);
    const option *found = nullptr;
    for (const option *entry = *list; entry != nullptr; entry = entry->next)
        if (same_key(entry->key, wanted, entry->ignore_case))
            found = entry;
    return found;
}

// A key or value for a log line.  printf stops at a NUL, so each NUL is
// written out as the log writes every other control byte, "\x00"; keys and
// values are at most VSTRING_MAX characters, so the text always fits.
struct NulShown {
    char text[4 * VSTRING_MAX + 1];
    explicit NulShown(std::string_view from)
    {
        size_t n = 0;
        for (char c : from.substr(0, VSTRING_MAX)) {
            if (c == '\0') {
                std::memcpy(text + n, "\\x00", 4);
                n += 4;
            } else {
                text[n++] = c;
            }
        }
        text[n] = '\0';
    }
};

// An optional sign, then decimal digits only, fitting 32 bits.
bool parse_int32(std::string_view text, int32_t *value)
{
    if (text.size() > 1 && text.front() == '+' && text[1] >= '0' && text[1] <= '9')
        text.remove_prefix(1); // from_chars takes '-' but not '+'
    int32_t parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty())
        return false;
    *value = parsed;
    return true;
}

} // namespace

extern "C" {

MTAHOST_API int32_t read_options(os_file *file, option **list, boolean ignore_case)
{
    if (file == nullptr || file->stream == nullptr || list == nullptr)
        return -1;
    try {
        OptionsReader reader(file, list, ignore_case != 0);
        return reader.read_all();
    } catch (const std::bad_alloc &) {
        debug_write_line("options file %s: out of memory, reading stopped\n", file->name.c_str());
        return -1;
    }
}

MTAHOST_API boolean get_option_int(option **list, const vstring *key, int32_t *value)
{
    const option *entry = find_option(list, key);
    if (entry == nullptr || value == nullptr)
        return 0;
    if (!parse_int32(entry->value, value)) {
        const NulShown key(entry->key);
        const NulShown shown(entry->value);
        debug_write_line("options file %s line %d: %s=%s is not a 32-bit integer, ignored\n", entry->file_name->c_str(),
                         entry->line, key.text, shown.text);
        return 0;
    }
    return 1;
}

MTAHOST_API boolean get_option_string(option **list, const vstring *key, vstring *value)
{
    const option *entry = find_option(list, key);
    if (entry == nullptr || value == nullptr)
        return 0;
    size_t count = std::min<size_t>(entry->value.size(), VSTRING_MAX);
    std::memcpy(value->body, entry->value.data(), count);
    value->length = static_cast<int32_t>(count);
    return 1;
}

MTAHOST_API void dispose_options(option **list)
{
    if (list == nullptr)
        return;
    option *entry = *list;
    *list = nullptr;
    while (entry != nullptr) {
        option *next = entry->next;
        delete entry;
        entry = next;
    }
}

MTAHOST_API const option *option_first(option *const *list) { return list != nullptr ? *list : nullptr; }

MTAHOST_API const option *option_next(const option *entry) { return entry != nullptr ? entry->next : nullptr; }

MTAHOST_API const char *option_key(const option *entry) { return entry != nullptr ? entry->key.c_str() : nullptr; }

MTAHOST_API const char *option_value(const option *entry) { return entry != nullptr ? entry->value.c_str() : nullptr; }

MTAHOST_API int32_t option_line(const option *entry) { return entry != nullptr ? entry->line : 0; }

MTAHOST_API boolean option_overridden(const option *entry) { return entry != nullptr && entry->overridden; }

} // extern "C"
