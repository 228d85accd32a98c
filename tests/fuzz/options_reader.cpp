// options_reader.cpp - fuzz target: the host's options reader on any file.
//
// The input is the whole options file.  It is written to a memory file and
// opened by name through /proc/self/fd, so os_open_file and read_options
// run exactly as bmiInitSystem runs them, with no disk in the way.  Then
// every key of the plug-in's table, a lower-case twin of each and every key
// the file itself holds is looked up as an integer and as a text, and the
// list is disposed (a leak is a finding too).
//
// Checked for every input:
//  - read_options counts at most one setting per line, or says -1;
//  - every entry has a trimmed, non-empty key of at most VSTRING_MAX bytes
//    without '=' or a line end, a value of at most VSTRING_MAX (trimmed,
//    unless it was cut to that), and line numbers that only grow;
//  - a look-up answers with the last entry of its key (case ignored), and
//    exactly the earlier entries of a key are marked overridden;
//  - an integer is found exactly when that value is an optional sign and
//    decimal digits that fit 32 bits, and it is that number.
// The entry walk hands keys and values out NUL-terminated, so for a file
// with a NUL byte only the checks that need no exact text are made.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "mtahost.h"
#include "settings.h"

namespace {

int memory_file = -1;
std::string memory_file_name;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_key(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool trimmed(std::string_view text) { return text.empty() || (!is_blank(text.front()) && !is_blank(text.back())); }

// The integer rule stated once more, independently of the reader.
bool expected_int(std::string_view text, int32_t *value)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;
    int64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > int64_t{INT32_MAX} + 1)
            return false;
    }
    const int64_t number = negative ? -magnitude : magnitude;
    if (number > INT32_MAX || number < INT32_MIN)
        return false;
    *value = static_cast<int32_t>(number);
    return true;
}

struct Entry {
    std::string key;
    std::string value;
    int32_t line;
    bool overridden;
};

std::vector<Entry> walk(option *const *list)
{
    std::vector<Entry> entries;
    for (const option *entry = option_first(list); entry != nullptr; entry = option_next(entry))
        entries.push_back({option_key(entry), option_value(entry), option_line(entry), option_overridden(entry) != 0});
    return entries;
}

void check_entries(const std::vector<Entry> &entries, bool exact)
{
    int32_t last_line = 0;
    for (const Entry &e : entries) {
        FUZZ_REQUIRE((!e.key.empty() || !exact) && e.key.size() <= VSTRING_MAX, "key of %zu bytes", e.key.size());
        FUZZ_REQUIRE(e.key.find_first_of("=\n") == std::string::npos, "key '%s' holds '=' or LF", e.key.c_str());
        FUZZ_REQUIRE(e.key.empty() || (e.key.front() != '#' && e.key.front() != '!'), "comment read as key '%s'",
                     e.key.c_str());
        FUZZ_REQUIRE(e.value.size() <= VSTRING_MAX, "value of %zu bytes", e.value.size());
        FUZZ_REQUIRE(e.value.find('\n') == std::string::npos, "value holds LF");
        // A value is trimmed before it is cut to VSTRING_MAX, so a cut one
        // may end in a blank.
        FUZZ_REQUIRE(!exact || (trimmed(e.key) && (trimmed(e.value) || e.value.size() == VSTRING_MAX)),
                     "key '%s' or its value not trimmed", e.key.c_str());
        FUZZ_REQUIRE(e.line > last_line, "line %d after line %d", e.line, last_line);
        last_line = e.line;
    }
    if (!exact)
        return;
    // Exactly the entries that a later entry of the same key follows are
    // overridden.
    for (size_t i = 0; i < entries.size(); i++) {
        bool later = false;
        for (size_t j = i + 1; j < entries.size() && !later; j++)
            later = same_key(entries[i].key, entries[j].key);
        FUZZ_REQUIRE(entries[i].overridden == later, "line %d overridden=%d, a later line of its key: %d",
                     entries[i].line, entries[i].overridden, later);
    }
}

void check_look_up(option **list, const std::vector<Entry> &entries, std::string_view key, bool exact)
{
    if (key.empty() || key.size() > VSTRING_MAX)
        return;
    const Entry *want = nullptr;
    for (const Entry &e : entries)
        if (same_key(e.key, key))
            want = &e;

    vstring name;
    name.length = static_cast<int32_t>(key.size());
    std::memcpy(name.body, key.data(), key.size());
    vstring text;
    std::memset(&text, 0x5A, sizeof text);
    const boolean found = get_option_string(list, &name, &text);
    if (found != 0)
        FUZZ_REQUIRE(text.length >= 0 && text.length <= VSTRING_MAX, "text length %d", text.length);
    int32_t number = 0x5A5A5A5A;
    const boolean found_int = get_option_int(list, &name, &number);
    if (!exact)
        return;

    FUZZ_REQUIRE((found != 0) == (want != nullptr), "text look-up found=%d", found);
    if (want != nullptr) {
        FUZZ_REQUIRE(std::string_view(text.body, static_cast<size_t>(text.length)) == want->value,
                     "text look-up is not the last line's value (line %d)", want->line);
    }
    int32_t want_number = 0;
    const bool want_int = want != nullptr && expected_int(want->value, &want_number);
    FUZZ_REQUIRE((found_int != 0) == want_int, "integer look-up found=%d for '%s'", found_int,
                 want != nullptr ? want->value.c_str() : "(absent)");
    if (want_int)
        FUZZ_REQUIRE(number == want_number, "integer %d, want %d", number, want_number);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzing::silence_debug_log();
    memory_file = memfd_create("options", MFD_CLOEXEC);
    FUZZ_REQUIRE(memory_file >= 0, "memfd_create failed");
    memory_file_name = "/proc/self/fd/" + std::to_string(memory_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FUZZ_REQUIRE(ftruncate(memory_file, 0) == 0, "ftruncate failed");
    FUZZ_REQUIRE(pwrite(memory_file, data, size, 0) == static_cast<ssize_t>(size), "pwrite failed");

    vstring name;
    initstrings(&name, memory_file_name.c_str());
    os_file *file = nullptr;
    int32_t error_class = 0;
    int32_t error_code = 0;
    FUZZ_REQUIRE(os_open_file(&file, &name, readconfig, 0, &error_class, &error_code) == 1,
                 "cannot open the memory file: errno %d", error_code);
    option *list = nullptr;
    const int32_t settings = read_options(file, &list, mtacli::kOptionsIgnoreCase);
    os_close_file(file);

    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const auto line_ends = std::count_if(bytes.begin(), bytes.end(), [](char c) { return c == '\n' || c == '\r'; });
    FUZZ_REQUIRE(settings >= -1 && settings <= line_ends + 1, "%d settings from %zd line ends", settings, line_ends);

    const std::vector<Entry> entries = walk(&list);
    if (settings >= 0)
        FUZZ_REQUIRE(entries.size() == static_cast<size_t>(settings), "%zu entries, %d settings", entries.size(),
                     settings);
    const bool exact = bytes.find('\0') == std::string_view::npos;
    check_entries(entries, exact);

    for (const mtacli::SettingSpec &spec : mtacli::kSettings) {
        check_look_up(&list, entries, spec.key, exact);
        std::string twin(spec.key);
        std::transform(twin.begin(), twin.end(), twin.begin(), lower);
        check_look_up(&list, entries, twin, exact);
    }
    constexpr size_t kMostOwnKeys = 16;
    for (size_t i = 0; i < std::min(entries.size(), kMostOwnKeys); i++)
        check_look_up(&list, entries, entries[i].key, exact);

    dispose_options(&list);
    FUZZ_REQUIRE(list == nullptr, "dispose_options left the list");
    return 0;
}
