// user_map.cpp - fuzz target: the map file of USER_BY_RECIPIENT=map read
// from any bytes, as the plug-in and bmicheck --check read it.
//
// The input is the whole file, copied into a buffer of exactly its size so
// that a read past the end is caught.  It is read twice: once keeping every
// mistake, as bmicheck does, and once stopping at the first, as the
// plug-in does.  The entries are then sorted, and every key looked up.
//
// Checked for every input:
//  - every entry's key has a form the map takes and its user may stand on
//    a User line, and both lie within the input;
//  - mistake lines are those of no entry, and lines only grow;
//  - the reader that stops at the first mistake stops at the same one;
//  - after the sort, keys are in order and a repeated key is reported on
//    each later line; a key of a line that is not repeated finds its own
//    user, and an address that is the key finds it too.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "user_map_format.h"

namespace {

bool within(std::string_view part, std::string_view whole)
{
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto copy = std::make_unique<char[]>(size + 1); // never new char[0]
    std::memcpy(copy.get(), data, size);
    const std::string_view bytes(copy.get(), size);

    std::vector<mtacli::UserMapEntry> entries;
    std::vector<mtacli::UserMapProblem> mistakes;
    int last_line = 0;
    const int count = mtacli::read_user_map(
        bytes,
        [&](const mtacli::UserMapEntry &entry) {
            FUZZ_REQUIRE(mtacli::is_user_map_key(entry.key) && mtacli::is_safe_user(entry.user), "line %d", entry.line);
            FUZZ_REQUIRE(within(entry.key, bytes) && within(entry.user, bytes), "line %d", entry.line);
            FUZZ_REQUIRE(entry.line > last_line, "line %d after %d", entry.line, last_line);
            last_line = entry.line;
            entries.push_back(entry);
            return true;
        },
        [&](const mtacli::UserMapProblem &problem) {
            FUZZ_REQUIRE(problem.line > last_line, "mistake on line %d after %d", problem.line, last_line);
            last_line = problem.line;
            mistakes.push_back(problem);
            return true;
        });
    FUZZ_REQUIRE(count == static_cast<int>(entries.size()), "%d entries counted, %zu given", count, entries.size());
    FUZZ_REQUIRE(count <= mtacli::kMostUserMapEntries, "%d entries", count);

    int first = 0;
    mtacli::read_user_map(
        bytes, [](const mtacli::UserMapEntry &) { return true; },
        [&](const mtacli::UserMapProblem &problem) {
            first = problem.line;
            return false;
        });
    FUZZ_REQUIRE(first == (mistakes.empty() ? 0 : mistakes.front().line), "stopped at line %d", first);

    std::vector<int> repeated_lines;
    const bool unique = mtacli::sort_user_map(entries, [&](const mtacli::UserMapProblem &problem) {
        FUZZ_REQUIRE(problem.first_line < problem.line, "line %d repeats line %d", problem.line, problem.first_line);
        repeated_lines.push_back(problem.line);
        return true;
    });
    FUZZ_REQUIRE(unique == repeated_lines.empty(), "%zu repeated", repeated_lines.size());
    for (std::size_t i = 1; i < entries.size(); i++)
        FUZZ_REQUIRE(mtacli::compare_folded(entries[i - 1].key, entries[i].key) <= 0, "unsorted at %zu", i);
    for (const mtacli::UserMapEntry &entry : entries) {
        const mtacli::UserMapEntry *found = mtacli::find_user_map_key(entries, entry.key);
        FUZZ_REQUIRE(found != nullptr && mtacli::compare_folded(found->key, entry.key) == 0, "line %d", entry.line);
        if (entry.key != "*" && entry.key.front() != '@' && found->line == entry.line)
            FUZZ_REQUIRE(mtacli::user_in_map(entries, entry.key) == entry.user, "line %d", entry.line);
    }
    return 0;
}
