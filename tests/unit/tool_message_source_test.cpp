// The command-line host's reading of inputs: mbox splitting, the wire form
// handed to the plug-in, and the inputs it refuses to check.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "message_source.h"
#include "test_support.h"

namespace {

using bmicheck::collect_jobs;
using bmicheck::input_problem;
using bmicheck::load_message;
using bmicheck::split_mbox;
using bmicheck::to_wire;

// The input in a buffer of exactly its size, so a read past the end is
// caught by AddressSanitizer.
class ExactBuffer {
public:
    // An empty text still gets an allocation of one byte, so view() then has a real pointer with
    // length 0. For other texts the allocation ends at the last byte of the input.
    explicit ExactBuffer(std::string_view text) : size_(text.size()), data_(new char[text.size() > 0 ? text.size() : 1])
    {
        // No terminating NUL is added. A parser that looks for one instead of minding the view's
        // length therefore runs off the allocation.
        std::memcpy(data_.get(), text.data(), text.size());
    }
    // The view borrows the buffer, so the ExactBuffer must outlive it and everything cut from it.
    // The tests keep it as a local beside the results.
    std::string_view view() const { return {data_.get(), size_}; }

private:
    // Kept apart from the allocation, which is one byte long when this is 0.
    std::size_t size_;
    std::unique_ptr<char[]> data_;
};

// The From_ line belongs to no message, and one empty line before the next From_ line or the end
// of the input is dropped with it. "body\n\n" at the end thus comes out as "body\n", while "z\n"
// without an empty line after it stays whole. The pieces are views into the input, so they are
// compared while the buffer is still alive.
TEST(ToolMboxSplit, MessagesAreSeparatedAtFromLines)
{
    struct Case {
        const char *name;
        std::string input;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"one message loses its From_ line and the trailing separator",
         "From a@b Mon Jan  1 00:00:00 2024\nSubject: one\n\nbody\n\n",
         {"Subject: one\n\nbody\n"}},
        {"three messages come out in order",
         "From a Mon\nSubject: 1\n\nx\n\nFrom b Mon\nSubject: 2\n\ny\n\nFrom c Mon\nSubject: 3\n\nz\n",
         {"Subject: 1\n\nx\n", "Subject: 2\n\ny\n", "Subject: 3\n\nz\n"}},
        {"CR LF mbox files drop a CR LF separator",
         "From a Mon\r\nSubject: 1\r\n\r\nx\r\n\r\nFrom b Mon\r\nSubject: 2\r\n\r\ny\r\n",
         {"Subject: 1\r\n\r\nx\r\n", "Subject: 2\r\n\r\ny\r\n"}},
        {"a quoted >From line stays inside its message",
         "From a Mon\nSubject: 1\n\n>From here on\n\nFrom b Mon\nSubject: 2\n\ny\n",
         {"Subject: 1\n\n>From here on\n", "Subject: 2\n\ny\n"}},
        {"From without a blank after it is not a separator",
         "From a Mon\nSubject: 1\n\nFromage\n",
         {"Subject: 1\n\nFromage\n"}},
        {"a last message without a final line end is kept whole",
         "From a Mon\nSubject: 1\n\nno end",
         {"Subject: 1\n\nno end"}},
        {"two From_ lines in a row give an empty message",
         "From a Mon\nFrom b Mon\nSubject: 2\n\ny\n",
         {"", "Subject: 2\n\ny\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer input(c.input);
        std::vector<std::string_view> got = split_mbox(input.view());
        // Has to stop the test on a mismatch, as the loop below uses got's indexes on c.want.
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(std::string(got[i]), c.want[i]) << "message " << i + 1;
    }
}

// The empty line between header and body is in neither result. The header always ends in CR LF
// when it has any bytes, even if the input stops in mid-line, but the body gets no line end that
// was not there: "S: a\n\nno end" gives "S: a\r\n" and "no end".
TEST(ToolWireForm, HeaderEndsBeforeTheEmptyLineAndLineEndsBecomeCrLf)
{
    struct Case {
        const char *name;
        std::string input;
        // When set, a line of one or more '>' followed by "From " loses its first '>', so ">>From
        // y" becomes ">From y". ">Fromage" has no blank after From and keeps its '>'.
        bool unquote;
        std::string want_header;
        std::string want_body;
    };
    // The row with a NUL gives its strings' lengths, 10 bytes in and 5 out, because a string made
    // from the bare literal would end at the NUL. The output body is one byte longer than its
    // input, for the added CR.
    const Case cases[] = {
        {"LF line ends become CR LF and the empty line is left to bmiEndHeaders", "Subject: a\nTo: b\n\nbody\n", false,
         "Subject: a\r\nTo: b\r\n", "body\r\n"},
        {"CR LF input passes unchanged", "Subject: a\r\n\r\nbody\r\n", false, "Subject: a\r\n", "body\r\n"},
        {"mixed line ends all become CR LF", "Subject: a\r\nTo: b\n\nx\r\ny\n", false, "Subject: a\r\nTo: b\r\n",
         "x\r\ny\r\n"},
        {"a lone CR is kept as a byte", "Subject: a\rb\n\nx\n", false, "Subject: a\rb\r\n", "x\r\n"},
        {"only the first empty line ends the header", "A: 1\n\nB: 2\n\nC\n", false, "A: 1\r\n", "B: 2\r\n\r\nC\r\n"},
        {"a message without an empty line is all header", "Subject: a\nTo: b\n", false, "Subject: a\r\nTo: b\r\n", ""},
        {"a last header line without a line end gets one", "Subject: a", false, "Subject: a\r\n", ""},
        {"a message that starts with the empty line has no header", "\nbody\n", false, "", "body\r\n"},
        {"an empty body after the empty line", "Subject: a\n\n", false, "Subject: a\r\n", ""},
        {"a body without a final line end is sent as it is", "S: a\n\nno end", false, "S: a\r\n", "no end"},
        {"8-bit bytes and NULs pass through", std::string("S: \xe4\n\n\xff\0x\n", 10), false, "S: \xe4\r\n",
         std::string("\xff\0x\r\n", 5)},
        {"mbox quoting loses one '>'", "S: a\n\n>From x\n>>From y\n>Fromage\n", true, "S: a\r\n",
         "From x\r\n>From y\r\n>Fromage\r\n"},
        {"without mbox the quoting stays", "S: a\n\n>From x\n", false, "S: a\r\n", ">From x\r\n"},
        {"a quoted From line in the header is unquoted too", ">From x\n\nb\n", true, "From x\r\n", "b\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer input(c.input);
        bmicheck::WireMessage got = to_wire(input.view(), c.unquote);
        EXPECT_EQ(std::string(got.header()), c.want_header);
        EXPECT_EQ(std::string(got.body()), c.want_body);
    }
}

// The reason comes back as text, and an empty string means that the message may be checked. The
// NUL row has 11 bytes in its first line, "Subject: a\n", so the NUL right after it is at offset
// 11.
TEST(ToolInputProblems, EmptyAndBinaryInputsAreRefusedWithAReason)
{
    struct Case {
        const char *name;
        std::string input;
        std::string want; // a fragment of the reason; empty: accepted
    };
    // With the five bytes of "S: a\n" before them these make 100 of 105 bytes, against the single
    // bell in the accepted row. They are \x01 rather than NUL, so that the NUL check does not
    // answer first.
    std::string mostly_control(100, '\x01');
    const Case cases[] = {
        {"a plain message is accepted", "Subject: a\n\nbody\n", ""},
        {"8-bit text is accepted", "Subject: \xc3\xa4\n\n\xe4\xf6\xfc\n", ""},
        {"a few control bytes in text are accepted", "Subject: a\n\nbell \x07 here and there\n", ""},
        {"no bytes at all", "", "is empty"},
        {"blank lines only", "\n\r\n \t\n", "only blank lines"},
        {"a NUL byte names its offset", std::string("Subject: a\n\0x", 13), "NUL byte at offset 11"},
        {"mostly control characters", "S: a\n" + mostly_control, "control characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer input(c.input);
        std::string got = input_problem(input.view());
        // Acceptance needs an exact comparison, since an empty fragment would be found in any
        // reason.
        if (c.want.empty())
            EXPECT_EQ(got, "");
        else
            EXPECT_NE(got.find(c.want), std::string::npos) << "got: " << got << "\nwant a reason with: " << c.want;
    }
}

// Six inputs become seven jobs in the order of the arguments, as the mbox gives two. An input that
// cannot be used still gets a job under its own name, and load_message reports what is wrong with
// it.
TEST(ToolInputs, FilesDirectoriesAndMboxFilesBecomeNamedJobs)
{
    testing_support::TempDir dir;
    std::string plain = dir.write("plain.eml", "Subject: a\n\nx\n");
    std::string mbox = dir.write("box.mbox", "From a Mon\nSubject: 1\n\nx\n\nFrom b Mon\nSubject: 2\n\ny\n");
    std::string empty = dir.write("empty.eml", "");
    std::string sub = dir.path() + "/sub";
    ASSERT_EQ(std::system(("mkdir " + sub).c_str()), 0);
    // A directory of its own, because dir already holds files and could not stand for a folder
    // without messages.
    testing_support::TempDir empty_dir;
    {
        FILE *f = std::fopen((sub + "/b.eml").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("Subject: b\n\nb\n", f);
        std::fclose(f);
        // If this hidden file were not passed over, it would add an eighth job and fail the count
        // below.
        f = std::fopen((sub + "/.hidden").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }

    std::vector<bmicheck::MessageJob> jobs =
        collect_jobs({plain, mbox, empty, sub, dir.path() + "/missing.eml", empty_dir.path()});
    struct Want {
        std::string name;
        std::string problem; // fragment; empty: a message to check
    };
    const Want wants[] = {
        {plain, ""},
        {mbox + "#1", ""},
        {mbox + "#2", ""},
        {empty, "is empty"},
        {sub + "/b.eml", ""},
        {dir.path() + "/missing.eml", "cannot open: No such file or directory"},
        {empty_dir.path(), "without message files"},
    };
    // Guards the use of wants[i] in the loop and the fixed indexes after it.
    ASSERT_EQ(jobs.size(), std::size(wants));
    for (std::size_t i = 0; i < jobs.size(); i++) {
        SCOPED_TRACE(wants[i].name);
        EXPECT_EQ(jobs[i].name, wants[i].name);
        bmicheck::LoadedMessage loaded = load_message(jobs[i]);
        if (wants[i].problem.empty()) {
            EXPECT_EQ(loaded.problem, "");
            EXPECT_FALSE(loaded.raw.empty());
        } else {
            EXPECT_NE(loaded.problem.find(wants[i].problem), std::string::npos) << "got: " << loaded.problem;
        }
    }
    // Job 2 is the mbox's second message, and its text starts after the From_ line. Loading one
    // job therefore gives only its own part of the file.
    EXPECT_EQ(std::string(load_message(jobs[2]).raw), "Subject: 2\n\ny\n");
    // Both kinds of job load through load_message; this flag is what tells a piece of an mbox from
    // a plain file.
    EXPECT_TRUE(jobs[1].from_mbox);
    EXPECT_FALSE(jobs[0].from_mbox);
}

// A Maildir folder: new/ before cur/, each by name; tmp/ and hidden files
// left alone.  An empty one is said to be one.
TEST(ToolInputs, AMaildirFolderGivesItsNewThenItsCurrentMessages)
{
    testing_support::TempDir dir;
    const std::string maildir = dir.path() + "/Maildir";
    const std::string empty = dir.path() + "/Empty";
    // The empty folder has cur/ and new/ but no tmp/, and is still expected to be taken for a
    // Maildir.
    ASSERT_EQ(std::system(("mkdir -p " + maildir + "/cur " + maildir + "/new " + maildir + "/tmp " + empty + "/cur " +
                           empty + "/new")
                              .c_str()),
              0);
    // The names and the order of writing are chosen to expose a wrong sort. By file name alone
    // cur/1000.a would come before new/2000.b, and by age new/2000.b would come before new/1000.c.
    dir.write("Maildir/cur/1000.a:2,S", "Subject: seen\n\nx\n");
    dir.write("Maildir/new/2000.b", "Subject: new 2\n\nx\n");
    dir.write("Maildir/new/1000.c", "Subject: new 1\n\nx\n");
    dir.write("Maildir/tmp/3000.d", "Subject: still being written\n\nx\n");
    dir.write("Maildir/cur/.hidden", "Subject: hidden\n\nx\n");

    const std::vector<bmicheck::MessageJob> jobs = collect_jobs({maildir, empty});
    std::vector<std::string> names;
    for (const bmicheck::MessageJob &job : jobs)
        names.push_back(job.name);
    EXPECT_EQ(names, (std::vector<std::string>{maildir + "/new/1000.c", maildir + "/new/2000.b",
                                               maildir + "/cur/1000.a:2,S", empty}));
    // The comparison of names does not stop the test when it fails, so the count is asserted
    // before jobs[3] is used.
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(std::string(load_message(jobs[0]).raw), "Subject: new 1\n\nx\n");
    EXPECT_EQ(load_message(jobs[3]).problem, "is a Maildir folder without messages");
}

} // namespace
