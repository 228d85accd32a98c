// message_source.cpp - fuzz target: bmicheck's message source on any file.
//
// The input is one file on the command line.  It is written to a memory
// file and named through /proc/self/fd, so collect_jobs and load_message
// read it as they read a user's file (an mbox is told by its first bytes,
// then read whole); every message they give is put in its wire form.  The
// mbox splitter also runs on the bytes directly.
//
// Checked for every input:
//  - a file that starts with "From " gives one job per line that starts
//    with "From ", named FILE#1, FILE#2, ...; any other file gives one job;
//  - split_mbox's parts lie inside the file, in order, without overlap, and
//    none holds a line that starts with "From ";
//  - the wire form has no bare LF; its header, the CR LF that ends the
//    header section and its body lie in that order without gaps; the
//    header ends in CR LF or is empty and holds no empty line;
//  - the wire form is the message with LF made CR LF and, for an mbox, one
//    '>' taken off quoted From_ lines: with CR LF read as LF and every '>'
//    left out, both say the same, but for a line end added at the end.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "message_source.h"

namespace {

int memory_file = -1;
std::string memory_file_name;

size_t lines_starting_with_from(std::string_view bytes)
{
    size_t count = 0;
    for (size_t start = 0; start < bytes.size();) {
        if (bytes.substr(start).starts_with("From "))
            count++;
        const size_t lf = bytes.find('\n', start);
        if (lf == std::string_view::npos)
            break;
        start = lf + 1;
    }
    return count;
}

// CR LF read as LF, and every '>' left out.
std::string comparable(std::string_view bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] == '>' || (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            continue;
        out += bytes[i];
    }
    return out;
}

void check_parts(std::string_view file)
{
    const std::vector<std::string_view> parts = bmicheck::split_mbox(file);
    const char *end_of_last = file.data();
    for (std::string_view part : parts) {
        FUZZ_REQUIRE(part.data() >= end_of_last && part.data() + part.size() <= file.data() + file.size(),
                     "a part outside the file or before the one ahead of it");
        FUZZ_REQUIRE(lines_starting_with_from(part) == 0, "a part holds a From_ line");
        end_of_last = part.data() + part.size();
    }
    if (bmicheck::looks_like_mbox(file))
        FUZZ_REQUIRE(parts.size() == lines_starting_with_from(file), "%zu parts for %zu From_ lines", parts.size(),
                     lines_starting_with_from(file));
}

void check_wire(std::string_view raw, bool from_mbox)
{
    const bmicheck::WireMessage wire = bmicheck::to_wire(raw, from_mbox);
    const std::string_view bytes(wire.bytes);
    for (size_t i = 0; i < bytes.size(); i++)
        FUZZ_REQUIRE(bytes[i] != '\n' || (i > 0 && bytes[i - 1] == '\r'), "bare LF at %zu", i);

    FUZZ_REQUIRE(wire.header_length <= wire.body_offset && wire.body_offset <= bytes.size(),
                 "header %zu, body at %zu, %zu bytes", wire.header_length, wire.body_offset, bytes.size());
    const std::string_view header = wire.header();
    const std::string_view between = bytes.substr(wire.header_length, wire.body_offset - wire.header_length);
    FUZZ_REQUIRE(between.empty() || between == "\r\n", "%zu bytes between header and body", between.size());
    FUZZ_REQUIRE(!between.empty() || wire.body().empty(), "a body with no empty line before it");
    FUZZ_REQUIRE(header.empty() || header.ends_with("\r\n"), "the header does not end in CR LF");
    FUZZ_REQUIRE(header.find("\r\n\r\n") == std::string_view::npos, "the header holds an empty line");

    const std::string want = comparable(raw);
    const std::string got = comparable(bytes);
    FUZZ_REQUIRE(got == want || got == want + "\n", "the wire form says something else (%zu against %zu bytes)",
                 got.size(), want.size());
    if (!from_mbox)
        FUZZ_REQUIRE(std::count(bytes.begin(), bytes.end(), '>') == std::count(raw.begin(), raw.end(), '>'),
                     "'>' changed in a message that is not from an mbox");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memory_file = memfd_create("message", MFD_CLOEXEC);
    FUZZ_REQUIRE(memory_file >= 0, "memfd_create failed");
    memory_file_name = "/proc/self/fd/" + std::to_string(memory_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view file(reinterpret_cast<const char *>(data), size);
    FUZZ_REQUIRE(ftruncate(memory_file, 0) == 0, "ftruncate failed");
    FUZZ_REQUIRE(pwrite(memory_file, data, size, 0) == static_cast<ssize_t>(size), "pwrite failed");

    check_parts(file);
    const std::vector<bmicheck::MessageJob> jobs = bmicheck::collect_jobs({memory_file_name});
    const bool mbox = bmicheck::looks_like_mbox(file);
    FUZZ_REQUIRE(jobs.size() == (mbox ? lines_starting_with_from(file) : 1), "%zu jobs", jobs.size());
    for (size_t i = 0; i < jobs.size(); i++) {
        const bmicheck::MessageJob &job = jobs[i];
        const std::string want_name = mbox ? memory_file_name + "#" + std::to_string(i + 1) : memory_file_name;
        FUZZ_REQUIRE(job.name == want_name, "job %zu is named %s", i, job.name.c_str());
        FUZZ_REQUIRE(job.problem.empty(), "job %zu cannot be read: %s", i, job.problem.c_str());
        const bmicheck::LoadedMessage loaded = bmicheck::load_message(job);
        FUZZ_REQUIRE(loaded.problem == bmicheck::input_problem(mbox ? job.bytes : file), "job %zu: problem '%s'", i,
                     loaded.problem.c_str());
        if (loaded.problem.empty())
            check_wire(loaded.raw, job.from_mbox);
    }
    return 0;
}
