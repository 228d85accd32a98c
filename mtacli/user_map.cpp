// user_map.cpp - the map file read into one allocation, and looked up.
//
// The file is read whole into a block of its own, read once to count the
// entries and their bytes (stopping at the first bad line), then once more
// into the map: a header, the entries, and their keys and users copied
// after them, so the map views only itself.  The entries are then sorted
// once, which finds a repeated key, and every look-up is a binary search.
// The file's block goes before the start ends, on every path.
#include "user_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "allocation.h"
#include "debug_gate.h"
#include "error_text.h"
#include "mtahost.hpp"
#include "user_map_format.h"
#include "vstring_text.h"

namespace mtacli {

// The entries follow the header in the same block, and the text follows
// them.
struct alignas(UserMapEntry) UserMap {
    int32_t count;

    UserMapEntry *entries() { return reinterpret_cast<UserMapEntry *>(this + 1); }
    std::span<const UserMapEntry> sorted() const
    {
        return {reinterpret_cast<const UserMapEntry *>(this + 1), static_cast<std::size_t>(count)};
    }
};

namespace {

constexpr const char *kNoMapFileText = "USER_BY_RECIPIENT=map needs USER_MAP_FILE";

// A block from allocate(), released when its owner goes.
class Block {
public:
    Block() = default;
    explicit Block(std::size_t size) { make(size); }
    ~Block() { release(bytes_); }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    // Holds a fresh block of `size` bytes in place of the one it held;
    // false when none can be had.
    bool make(std::size_t size)
    {
        release(std::exchange(bytes_, static_cast<char *>(allocate(size))));
        return bytes_ != nullptr;
    }
    char *get() const { return bytes_; }
    char *hand_over() { return std::exchange(bytes_, nullptr); }

private:
    char *bytes_ = nullptr;
};

// "<what> USER_MAP_FILE <file>" and the like, formatted into the failure
// text and, when debugging, the log.
template <typename... Values>
BmiError fail(const BmiSystem &system, BmiError code, const char *format, Values... values)
{
    char text[1024]; // room for any file name and reason; the stored text is cut to a vstring
    std::snprintf(text, sizeof text, format, values...);
    if (logs_progress(system))
        debug_write_line("%s\n", text);
    return fail_with(global_error_message, text, code);
}

const char *file_of(const BmiSystem &system) { return system.user_map_file.body; }

// The file's bytes, read whole into `bytes` (`*size` of them).  0, or the
// failure with its text stored.
BmiError read_file(const BmiSystem &system, Block &bytes, std::size_t *size)
{
    // O_NONBLOCK: a FIFO must not hold the start; it is refused below.
    const mtahost::Descriptor file(open(file_of(system), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.is_open()) {
        const int error = errno;
        if (logs_progress(system))
            debug_write_line("Cannot open user map %s, errno=%d\n", file_of(system), error);
        return fail(system, BMI_E_OPTIONS_FILE, "Cannot open USER_MAP_FILE %s", file_of(system));
    }
    struct stat status {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return fail(system, BMI_E_OPTIONS_FILE, "USER_MAP_FILE %s is not a regular file", file_of(system));
    if (static_cast<unsigned long long>(status.st_size) > kMostUserMapBytes)
        return fail(system, BMI_E_BAD_ARGUMENT, "USER_MAP_FILE %s is larger than 16 MiB", file_of(system));
    const auto wanted = static_cast<std::size_t>(status.st_size);
    if (!bytes.make(wanted + 1)) // never a block of 0 bytes
        return fail(system, BMI_E_NO_MEMORY, "No memory for USER_MAP_FILE %s", file_of(system));
    // A file that shrinks meanwhile is taken as it is now; one that grows,
    // up to the size it had.
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t n = read(file.get(), bytes.get() + got, wanted - got);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (logs_progress(system))
                debug_write_line("Cannot read user map %s, errno=%d\n", file_of(system), errno);
            return fail(system, BMI_E_OPTIONS_FILE, "Cannot read USER_MAP_FILE %s", file_of(system));
        }
        got += static_cast<std::size_t>(n);
    }
    *size = got;
    return 0;
}

BmiError fail_at_line(const BmiSystem &system, const UserMapProblem &problem)
{
    char reason[128];
    describe_user_map_problem(problem, reason, sizeof reason);
    // The line first: a long file name may cut the text, never the number.
    return fail(system, BMI_E_BAD_ARGUMENT, "Line %d of USER_MAP_FILE %s: %s", problem.line, file_of(system), reason);
}

// What the first reading found: the entries and their bytes, or the
// first bad line.
struct Count {
    int entries = 0;
    std::size_t text_bytes = 0;
    bool bad = false;
    UserMapProblem first_mistake{};
};

Count count_entries(std::string_view bytes)
{
    Count count;
    count.entries = read_user_map(
        bytes,
        [&](const UserMapEntry &entry) {
            count.text_bytes += entry.key.size() + entry.user.size();
            return true;
        },
        [&](const UserMapProblem &problem) {
            count.bad = true;
            count.first_mistake = problem;
            return false;
        });
    return count;
}

// Copies `text` to `*cursor`, which moves past it; the copy's view.
std::string_view copied(std::string_view text, char **cursor)
{
    std::memcpy(*cursor, text.data(), text.size());
    const std::string_view copy(*cursor, text.size());
    *cursor += text.size();
    return copy;
}

BmiError build_map(BmiSystem &system, std::string_view bytes)
{
    const Count count = count_entries(bytes);
    if (count.bad)
        return fail_at_line(system, count.first_mistake);

    const std::size_t entry_bytes = sizeof(UserMapEntry) * static_cast<std::size_t>(count.entries);
    Block block(sizeof(UserMap) + entry_bytes + count.text_bytes);
    if (block.get() == nullptr)
        return fail(system, BMI_E_NO_MEMORY, "No memory for USER_MAP_FILE %s", file_of(system));
    UserMap *map = new (block.get()) UserMap{count.entries};
    UserMapEntry *entries = map->entries();
    char *text = block.get() + sizeof(UserMap) + entry_bytes;
    int filled = 0;
    read_user_map(
        bytes,
        [&](const UserMapEntry &entry) {
            new (&entries[filled++]) UserMapEntry{copied(entry.key, &text), copied(entry.user, &text), entry.line};
            return true;
        },
        [](const UserMapProblem &) { return true; });

    // The repeats come in the order of the keys; the start names the one
    // on the first line, as it names the first bad line.
    UserMapProblem repeated{};
    if (!sort_user_map({entries, static_cast<std::size_t>(filled)}, [&](const UserMapProblem &problem) {
            if (repeated.line == 0 || problem.line < repeated.line)
                repeated = problem;
            return true;
        }))
        return fail_at_line(system, repeated);
    system.user_map = reinterpret_cast<UserMap *>(block.hand_over());
    return 0;
}

} // namespace

BmiError load_user_map(BmiSystem &system)
{
    if (system.user_map_file.length == 0)
        return fail(system, BMI_E_BAD_ARGUMENT, "%s", kNoMapFileText);
    Block bytes; // the file's; gone once the map is made
    std::size_t size = 0;
    if (const BmiError failure = read_file(system, bytes, &size); failure != 0)
        return failure;
    const BmiError built = build_map(system, {bytes.get(), size});
    if (built == 0 && logs_progress(system))
        debug_write_line("User map %s: %d entries\n", file_of(system), system.user_map->count);
    return built;
}

void release_user_map(UserMap *map) { release(map); }

std::string_view user_from_map(const BmiSystem &system, std::string_view address)
{
    if (system.user_map == nullptr)
        return {};
    return user_in_map(system.user_map->sorted(), address);
}

} // namespace mtacli
