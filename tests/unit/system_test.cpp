// bmiInitSystem and bmiFreeSystem: the settings a system is built from, the
// daemon's address, the debug lines, and every way start-up can fail.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin_fixtures.h"
#include "plugin_system.h"
#include "settings.h"
#include "test_support.h"

namespace {

using plugin_fixtures::FailingAllocations;
using plugin_fixtures::global_error_text;
using plugin_fixtures::text_of;
using testing_support::LogCapture;
using testing_support::make_system_from_text;
using testing_support::SystemHandle;
using testing_support::TempDir;

// Logged whenever use_check ends up as 1, whatever the debug level, so even the quiet tests have
// to expect it.
constexpr const char *kCheckLine = "Using CHECK rather than SYMBOLS";

// A label longer than 63 characters: the resolver refuses it without a
// query, so the look-up fails without leaving the machine.
const std::string kUnknownName = std::string(64, 'x') + ".example";
// Begins like a dotted address but is none, so a first digit alone must not decide that HOST is an
// address. Its first label has 65 characters, which keeps this look-up off the network too.
const std::string kDigitFirstName = "3" + std::string(64, 'x') + ".example";

// In network byte order, the form in which the system record keeps the daemon's address.
uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// length does not count the terminator, so the zero has to stand right behind the text for body to
// be usable as a C string.
bool is_terminated(const vstring &v) { return v.body[v.length] == '\0'; }

// The log lines as a host would read them.
std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const auto &l : lines)
        all += "  [" + l + "]\n";
    return all;
}

// rfind with position 0 can match at the start of the line alone. The failure lines end in a
// resolver number that may differ between machines, so tests compare the part before it.
bool has_line_starting(const LogCapture &log, const std::string &start)
{
    for (const auto &l : log.lines())
        if (l.rfind(start, 0) == 0)
            return true;
    return false;
}

TEST(InitSystem, EveryFailureLeavesNoSystemAndItsTextAndLines)
{
    struct Case {
        const char *name;
        const char *options; // null: no file at all
        BmiError want_code;
        const char *want_text; // null: no text
        std::vector<std::string> want_lines;
    };
    // The table below keeps plain pointers into these strings, so they have to be named variables
    // that outlive it; c_str() of a temporary would dangle.
    const std::string unknown = "HOST=" + kUnknownName + "\n";
    const std::string unknown_line = "Cannot find host " + kUnknownName + ", res_errno=";
    const std::string digit_first = "HOST=" + kDigitFirstName + "\n";
    const std::string digit_first_line = "Cannot find host " + kDigitFirstName + ", res_errno=";
    const std::string unknown_behind_socks = "SOCKS_HOST=127.0.0.1\n" + unknown;
    // The look-up failures share one code and one text, so the log line is what tells the operator
    // which name failed, and it is written without DEBUG. A missing host gets its line when
    // debugging is on. In the SOCKS row the proxy's address is good and the start still fails,
    // because the daemon's own host is resolved as well.
    const Case cases[] = {
        {"a missing options file gives 13", nullptr, 13, "Error reading SpamAssassin options file", {}},
        {"an empty options file gives 22 and writes nothing",
         "",
         22,
         "No host specified in SpamAssassin option file",
         {}},
        {"a file of comments only lacks a host too",
         "# nothing\n! nor here\n",
         22,
         "No host specified in SpamAssassin option file",
         {}},
        {"a missing host is logged when debugging",
         "DEBUG=1\n",
         22,
         "No host specified in SpamAssassin option file",
         {"No host specified"}},
        {"an unknown host name gives 2 and its line at debug 0",
         unknown.c_str(),
         2,
         "Cannot find address for SpamAssassin socks host",
         {unknown_line}},
        {"a digit-first name that is no address is looked up and fails",
         digit_first.c_str(),
         2,
         "Cannot find address for SpamAssassin socks host",
         {digit_first_line}},
        {"a bracketed text that is no address fails like an unknown name",
         "HOST=[bad]\n",
         2,
         "Cannot find address for SpamAssassin socks host",
         {"Cannot find host [bad], res_errno="}},
        {"the daemon's host is resolved even behind SOCKS",
         unknown_behind_socks.c_str(),
         2,
         "Cannot find address for SpamAssassin socks host",
         {unknown_line}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = c.options != nullptr ? dir.write("sa.options", c.options) : dir.path() + "/none";
        LogCapture log;
        BmiSystem *system = reinterpret_cast<BmiSystem *>(&dir); // must be overwritten
        EXPECT_EQ(bmiInitSystem("1", path.c_str(), &system), c.want_code);
        EXPECT_EQ(system, nullptr);
        EXPECT_EQ(global_error_text(), c.want_text);
        // A row that names lines asks for those and allows others; a row without any demands an
        // empty log.
        for (const auto &line : c.want_lines)
            EXPECT_TRUE(has_line_starting(log, line)) << "want a line starting " << line << "\ngot:\n"
                                                      << joined(log.lines());
        if (c.want_lines.empty()) {
            EXPECT_TRUE(log.lines().empty()) << "want no lines, got:\n" << joined(log.lines());
        }
    }
}

// Neither name can be opened as given, and both have to end like a missing file, with the same
// code and text. The long one has 305 characters; it has to be refused, not shortened, since a cut
// name could be that of another file.
TEST(InitSystem, WithoutAFileNameFailsLikeAnUnreadableFile)
{
    const std::string too_long = "/tmp/" + std::string(300, 'n');
    // The cast gives both list elements the type const char *, without which the loop's list has
    // no common type.
    for (const char *name : {static_cast<const char *>(nullptr), too_long.c_str()}) {
        SCOPED_TRACE(name == nullptr ? "a null name" : "a name longer than a vstring holds");
        BmiSystem *system = nullptr;
        EXPECT_EQ(bmiInitSystem("1", name, &system), BMI_E_OPTIONS_FILE);
        EXPECT_EQ(system, nullptr);
        EXPECT_EQ(global_error_text(), "Error reading SpamAssassin options file");
    }
}

// The options file is a good one with DEBUG=1, so a start that got further would have written
// lines. Without a record there is no debug level to go by, and the log stays empty.
TEST(InitSystem, ARecordThatCannotBeAllocatedGives12AndNoText)
{
    TempDir dir;
    const std::string path = dir.write("sa.options", "HOST=127.0.0.1\nDEBUG=1\n");
    LogCapture log;
    // Starts out non-null, so the check for nullptr below proves that the failing call wrote to
    // it.
    BmiSystem *system = reinterpret_cast<BmiSystem *>(&dir);
    {
        // The block keeps the failure to the call under test: the checks after it build strings
        // and need memory again.
        FailingAllocations no_memory(0);
        EXPECT_EQ(bmiInitSystem("1", path.c_str(), &system), BMI_E_NO_MEMORY);
    }
    EXPECT_EQ(system, nullptr);
    EXPECT_EQ(global_error_text(), std::nullopt);
    EXPECT_TRUE(log.lines().empty()) << joined(log.lines());
}

TEST(InitSystem, ANullPlaceForTheSystemGives22AndChangesNothing)
{
    BmiSystem *ignored = nullptr;
    // This failing start plants a known text. The call with the null place must leave it alone,
    // whereas other starts replace or clear the text.
    ASSERT_EQ(bmiInitSystem("1", "/nonexistent", &ignored), BMI_E_OPTIONS_FILE);
    TempDir dir;
    const std::string path = dir.write("sa.options", "HOST=127.0.0.1\nDEBUG=1\n");
    LogCapture log;
    EXPECT_EQ(bmiInitSystem("1", path.c_str(), nullptr), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(global_error_text(), "Error reading SpamAssassin options file") << "the earlier text stays";
    EXPECT_TRUE(log.lines().empty()) << joined(log.lines());
}

// The port is kept in network order and needs ntohs; the SOCKS port is a plain number and is
// compared directly. The default field already has its colon and blank. The whole log is compared,
// so at debug 0 the CHECK line is all that a good start writes.
TEST(InitSystem, AFileWithOnlyAHostNameTakesEveryDefault)
{
    LogCapture log;
    const SystemHandle s = make_system_from_text("HOST=localhost\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->debug, 0);
    EXPECT_EQ(s->username.length, 0);
    EXPECT_EQ(s->message_buffer_size, 100000);
    EXPECT_EQ(text_of(s->daemon), "localhost");
    EXPECT_EQ(plugin_fixtures::single_daemon_address(*s), loopback());
    EXPECT_EQ(ntohs(s->daemon_port), 783);
    EXPECT_EQ(s->timeout, 3600);
    EXPECT_EQ(s->socks_host.length, 0);
    EXPECT_EQ(s->socks_port, 1080);
    EXPECT_EQ(s->socks_username.length, 0);
    EXPECT_EQ(s->socks_password.length, 0);
    EXPECT_EQ(s->mode, 0);
    EXPECT_EQ(text_of(s->field), "Spam-Test: ");
    EXPECT_EQ(s->verdict.length, 0);
    EXPECT_EQ(s->use_check, 1);
    // Empty texts have to be terminated as well: with length 0 the first byte must be zero.
    for (const vstring *v : {&s->daemon, &s->verdict, &s->socks_host, &s->socks_username, &s->socks_password})
        EXPECT_TRUE(is_terminated(*v));
    EXPECT_EQ(log.lines(), std::vector<std::string>{kCheckLine});
    EXPECT_EQ(global_error_text(), std::nullopt);
}

// Keys come in lower, mixed and upper case. Negative numbers for TIMEOUT and MODE are kept, not
// raised to 0, and the blank inside the password stays. FIELD is the exception to "as written": it
// gains its colon and blank.
TEST(InitSystem, EverySettingIsTakenAsWrittenWhateverTheCaseOfItsKey)
{
    const SystemHandle s =
        make_system_from_text("debug=3\nUsername=filter\nmessage_buffer_size=4096\nHost=127.0.0.1\nPort=10783\n"
                              "Timeout=-5\nSocks_Host=socks.local\nSOCKS_PORT=1081\nSOCKS_USERNAME=u\n"
                              "SOCKS_PASSWORD=p w\nMODE=-2\nFIELD=X-Spam\nVERDICT=spam folder\nUSE_CHECK=0\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->debug, 3);
    EXPECT_EQ(text_of(s->username), "filter");
    EXPECT_EQ(s->message_buffer_size, 4096);
    EXPECT_EQ(ntohs(s->daemon_port), 10783);
    EXPECT_EQ(s->timeout, -5);
    EXPECT_EQ(text_of(s->socks_host), "socks.local") << "the SOCKS host is not resolved";
    EXPECT_EQ(s->socks_port, 1081);
    EXPECT_EQ(text_of(s->socks_username), "u");
    EXPECT_EQ(text_of(s->socks_password), "p w");
    EXPECT_EQ(s->mode, -2);
    EXPECT_EQ(text_of(s->field), "X-Spam: ");
    EXPECT_EQ(text_of(s->verdict), "spam folder");
    EXPECT_EQ(s->use_check, 0);
    for (const vstring *v : {&s->daemon, &s->verdict, &s->socks_host, &s->socks_username, &s->socks_password})
        EXPECT_TRUE(is_terminated(*v));
}

// Every row of kSettings through the system record: its default when the
// key is absent, a set value, and a value the reader cannot take as a
// number, which leaves the default.  HOST is in every file but its own
// row's; a text takes any value, so its rows have no third case.
TEST(InitSystem, EverySettingHasItsDefaultASetValueAndANumberThatDoesNotParse)
{
    using Seen = std::string (*)(const BmiSystem &);
    // want_set differs from set where the plug-in brings a value into range: HOST_RETRY=-4 and
    // MAX_IN_FLIGHT=-2 become 0, while ENVELOPE=-3, HALF_CLOSE=2 and HOST_REFRESH=3 become 1. A
    // number has to parse to its end: IN_FLIGHT_WAIT=1s gives the default 1000, not 1, and
    // MESSAGE_BUFFER_SIZE=4k gives 100000, not 4.
    struct Row {
        const char *key;
        Seen seen;
        const char *absent; // null: the start fails without the key
        const char *set;
        const char *want_set;
        const char *unparsed; // null: a text, which takes any value
    };
// Makes a lambda that reads one field as text, so number and text settings fit the same table. It
// captures nothing, which lets it convert to the function pointer Seen.
#define INTEGER(field) [](const BmiSystem &s) { return std::to_string(s.field); }
#define TEXT(field) [](const BmiSystem &s) { return text_of(s.field); }
    const Row rows[] = {
        {"DEBUG", INTEGER(debug), "0", "2", "2", "two"},
        {"USERNAME", TEXT(username), "", "filter", "filter", nullptr},
        {"MESSAGE_BUFFER_SIZE", INTEGER(message_buffer_size), "100000", "4096", "4096", "4k"},
        {"HOST", TEXT(daemon), nullptr, "127.0.0.1", "127.0.0.1", nullptr},
        {"PORT", [](const BmiSystem &s) { return std::to_string(ntohs(s.daemon_port)); }, "783", "10783", "10783",
         "spamd"},
        {"TIMEOUT", INTEGER(timeout), "3600", "-5", "-5", "1h"},
        {"SOCKS_HOST", TEXT(socks_host), "", "socks.local", "socks.local", nullptr},
        {"SOCKS_PORT", INTEGER(socks_port), "1080", "1081", "1081", "socks"},
        {"SOCKS_USERNAME", TEXT(socks_username), "", "u", "u", nullptr},
        {"SOCKS_PASSWORD", TEXT(socks_password), "", "p w", "p w", nullptr},
        {"MODE", INTEGER(mode), "0", "3", "3", "III"},
        {"FIELD", TEXT(field), "Spam-Test: ", "X-Spam", "X-Spam: ", nullptr},
        {"VERDICT", TEXT(verdict), "", "spam folder", "spam folder", nullptr},
        {"USE_CHECK", INTEGER(use_check), "1", "0", "0", "no"},
        {"HOST_RETRY", INTEGER(host_retry), "30", "-4", "0", "soon"},
        {"CONNECT_TIMEOUT", INTEGER(connect_timeout), "3600", "5", "5", "5s"},
        {"ENVELOPE", INTEGER(envelope), "0", "-3", "1", "on"},
        {"HALF_CLOSE", INTEGER(half_close), "0", "2", "1", "yes"},
        {"TLS", INTEGER(tls), "0", "1", "1", "tls"},
        {"TLS_CA_FILE", TEXT(tls_ca_file), "", "/etc/mtacli/ca.pem", "/etc/mtacli/ca.pem", nullptr},
        {"TLS_SERVER_NAME", TEXT(tls_server_name), "", "spamd.example", "spamd.example", nullptr},
        {"TLS_CERT_FILE", TEXT(tls_cert_file), "", "/etc/mtacli/client.pem", "/etc/mtacli/client.pem", nullptr},
        {"TLS_KEY_FILE", TEXT(tls_key_file), "", "/etc/mtacli/client.key", "/etc/mtacli/client.key", nullptr},
        {"USER_BY_RECIPIENT", TEXT(user_by_recipient), "", "local_part", "local_part", nullptr},
        {"USER_MAP_FILE", TEXT(user_map_file), "", "/etc/mtacli/users", "/etc/mtacli/users", nullptr},
        {"MAX_USER_GROUPS", INTEGER(max_user_groups), "8", "4", "4", "four"},
        {"HOST_REFRESH", INTEGER(host_refresh), "0", "3", "1", "on"},
        {"DNS_SERVER", TEXT(dns_server), "", "192.0.2.53:5353", "192.0.2.53:5353", nullptr},
        {"MAX_IN_FLIGHT", INTEGER(max_in_flight), "0", "-2", "0", "few"},
        {"IN_FLIGHT_WAIT", INTEGER(in_flight_wait), "1000", "250", "250", "1s"},
    };
#undef INTEGER
#undef TEXT
    // A setting added to kSettings without a row here stops the build.
    static_assert(std::size(rows) == mtacli::kSettings.size(), "a row for every setting");
    for (std::size_t i = 0; i < std::size(rows); i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.key);
        // The static_assert compares counts alone; this also catches a row that is misnamed or out
        // of order.
        ASSERT_EQ(mtacli::kSettings[i].key, row.key) << "the rows follow kSettings";
        // HOST's own row goes without this line: its absent case needs a file that has no host,
        // and its set case must not give the key twice. The string_view makes the comparison one
        // of text, not of pointers.
        const std::string host = row.key == std::string_view("HOST") ? "" : "HOST=127.0.0.1\n";
        LogCapture log;
        {
            const SystemHandle s = make_system_from_text(host);
            if (row.absent == nullptr) {
                EXPECT_FALSE(s);
            } else {
                ASSERT_TRUE(s) << joined(log.lines());
                EXPECT_EQ(row.seen(*s), row.absent) << "absent";
            }
        }
        {
            const SystemHandle s = make_system_from_text(host + row.key + "=" + row.set + "\n");
            ASSERT_TRUE(s) << joined(log.lines());
            EXPECT_EQ(row.seen(*s), row.want_set) << "set to " << row.set;
        }
        if (row.unparsed != nullptr) {
            // The start succeeds in spite of the bad number. The log line is expected although
            // debugging is off, since a silent default would hide the mistake from the operator.
            const SystemHandle s = make_system_from_text(host + row.key + "=" + row.unparsed + "\n");
            ASSERT_TRUE(s);
            EXPECT_EQ(row.seen(*s), row.absent) << "set to " << row.unparsed;
            EXPECT_TRUE(has_line_starting(log, "options file ")) << joined(log.lines());
        }
    }
}

TEST(InitSystem, HostIsANameOrAnAddressLiteral)
{
    struct Case {
        const char *name;
        const char *host;
        const char *want_daemon;
        const char *want_line;
    };
    const Case cases[] = {
        {"a name is looked up", "localhost", "localhost", "Host localhost specified"},
        {"a dotted address is used as it stands", "127.0.0.1", "127.0.0.1", "IP address 127.0.0.1 specified"},
        {"brackets around an address become blanks", "[127.0.0.1]", " 127.0.0.1 ", "IP address [127.0.0.1] specified"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const SystemHandle s = make_system_from_text(std::string("DEBUG=1\nHOST=") + c.host + "\n");
        ASSERT_TRUE(s);
        EXPECT_EQ(text_of(s->daemon), c.want_daemon);
        EXPECT_TRUE(is_terminated(s->daemon));
        EXPECT_EQ(plugin_fixtures::single_daemon_address(*s), loopback());
        EXPECT_TRUE(log.has(c.want_line)) << "want " << c.want_line << ", got:\n" << joined(log.lines());
        EXPECT_EQ(log.count_containing(" specified"), 1) << "one host line, got:\n" << joined(log.lines());
    }
}

TEST(InitSystem, PortIsCutTo16BitsInNetworkOrderAndLoggedInFull)
{
    struct Case {
        const char *name;
        const char *options;
        uint16_t want_port;
        const char *want_line;
    };
    // 70000 - 65536 = 4464, and -1 has all its low 16 bits set, which is 65535. The log keeps the
    // number as the operator wrote it, so a port that was cut can still be traced to its setting.
    const Case cases[] = {
        {"no port means 783", "", 783, "Port 783 selected"},
        {"the highest port stays", "PORT=65535\n", 65535, "Port 65535 selected"},
        {"70000 keeps its low 16 bits", "PORT=70000\n", 4464, "Port 70000 selected"},
        {"a negative port keeps its low 16 bits", "PORT=-1\n", 65535, "Port -1 selected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const SystemHandle s = make_system_from_text(std::string("DEBUG=1\nHOST=127.0.0.1\n") + c.options);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->daemon_port, htons(c.want_port)) << "got " << ntohs(s->daemon_port);
        EXPECT_TRUE(log.has(c.want_line)) << joined(log.lines());
    }
}

TEST(InitSystem, FieldIsTrimmedAndEndsInAColonAndABlank)
{
    const std::string longest(mtacli::kLongestField, 'F');
    const std::string cut_line =
        "Field cut to " + std::to_string(mtacli::kLongestField) + " characters to leave room for the result";
    struct Case {
        const char *name;
        std::string options;
        std::string want_field;
        bool want_cut;
    };
    // Trimming comes before the look at the last character, and a colon already there is not
    // doubled. A field of blanks ends up empty and gets no colon either. Names over kLongestField
    // are cut before colon and blank are added, so the result is longest + ": " however long the
    // name was.
    const Case cases[] = {
        {"no field means Spam-Test", "", "Spam-Test: ", false},
        {"a plain name gets colon and blank", "FIELD=X-Spam\n", "X-Spam: ", false},
        {"a name ending in a colon gets only the blank", "FIELD=X-Spam:\n", "X-Spam: ", false},
        {"blanks around are trimmed first", "FIELD=\t X-Spam \t\n", "X-Spam: ", false},
        {"blanks only leave the field empty", "FIELD=   \n", "", false},
        {"the longest name kept is kept whole", "FIELD=" + longest + "\n", longest + ": ", false},
        {"one more character is cut, leaving room for the result", "FIELD=" + longest + "F\n", longest + ": ", true},
        {"a name that once filled the whole line is cut the same way", "FIELD=" + std::string(VSTRING_MAX, 'F') + "\n",
         longest + ": ", true},
        {"a name of 252 characters is cut too", "FIELD=" + std::string(252, 'F') + "\n", longest + ": ", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const SystemHandle s = make_system_from_text("DEBUG=1\nHOST=127.0.0.1\n" + c.options);
        ASSERT_TRUE(s);
        EXPECT_EQ(text_of(s->field), c.want_field);
        // The colon and the blank count as part of the field, and the room for the result has to
        // remain behind them in the same vstring.
        EXPECT_GE(VSTRING_MAX - s->field.length, mtacli::kResultRoom);
        EXPECT_TRUE(log.has("Field \"" + c.want_field + "\" selected")) << joined(log.lines());
        EXPECT_EQ(log.has(cut_line), c.want_cut) << joined(log.lines());
    }
    // The cut is an operator's business whatever the debug level.
    LogCapture quiet;
    // No DEBUG in this file: the notice of the cut must still be written.
    ASSERT_TRUE(make_system_from_text("HOST=127.0.0.1\nFIELD=" + std::string(300, 'F') + "\n"));
    EXPECT_TRUE(quiet.has(cut_line)) << joined(quiet.lines());
}

TEST(InitSystem, UseCheckIsZeroOrOne)
{
    struct Case {
        const char *name;
        const char *options;
        int32_t want;
    };
    // Any value but 0 becomes 1, negative ones too, so later code can compare with 1.
    const Case cases[] = {
        {"no setting means CHECK", "", 1},
        {"0 means SYMBOLS", "USE_CHECK=0\n", 0},
        {"7 means CHECK", "USE_CHECK=7\n", 1},
        {"-3 means CHECK", "USE_CHECK=-3\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const SystemHandle s = make_system_from_text(std::string("HOST=127.0.0.1\n") + c.options);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->use_check, c.want);
        EXPECT_EQ(log.has(kCheckLine), c.want == 1) << "the CHECK line stands exactly for CHECK, at debug 0";
    }
}

// Two bytes are held back for the CR LF that ends a full buffer, so a smaller buffer could not
// even hold that. At size 2 there is room for no message byte at all.
TEST(InitSystem, BufferSizesBelowTwoAreRaisedToTwo)
{
    struct Case {
        const char *name;
        const char *options;
        int32_t want;
        const char *want_line; // at debug 1; null: none
    };
    const Case cases[] = {
        {"0 is raised", "MESSAGE_BUFFER_SIZE=0\n", 2, "Message buffer size 0 raised to 2"},
        {"1 is raised", "MESSAGE_BUFFER_SIZE=1\n", 2, "Message buffer size 1 raised to 2"},
        {"a negative size is raised", "MESSAGE_BUFFER_SIZE=-5\n", 2, "Message buffer size -5 raised to 2"},
        {"2 is kept", "MESSAGE_BUFFER_SIZE=2\n", 2, nullptr},
        {"10 is kept", "MESSAGE_BUFFER_SIZE=10\n", 10, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *debug : {"DEBUG=1\n", "DEBUG=0\n"}) {
            SCOPED_TRACE(debug);
            LogCapture log;
            const SystemHandle s = make_system_from_text(std::string(debug) + "HOST=127.0.0.1\n" + c.options);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->message_buffer_size, c.want);
            // debug[6] is the digit after "DEBUG=". The size is raised at either level; the line
            // about it is written at debug 1 alone.
            const bool want_line = c.want_line != nullptr && debug[6] == '1';
            EXPECT_EQ(log.count_containing("Message buffer size"), want_line ? 1 : 0) << joined(log.lines());
            if (want_line) {
                EXPECT_TRUE(log.has(c.want_line)) << joined(log.lines());
            }
        }
    }
}

// Holds settings that have a debug line of their own. DEBUG is left out so that the tests can put
// their own level in front.
const char *kEverySetting = "HOST=127.0.0.1\nPORT=1783\nMODE=2\nFIELD=X-Spam\nVERDICT=junk\n";

TEST(InitSystem, DebuggingWritesItsLinesInReadingOrderStartingWithTheFileName)
{
    TempDir dir;
    dir.write("sa.options", std::string("DEBUG=1\n") + kEverySetting);
    // The name exactly as the host passed it, doubled slash and all.
    const std::string as_passed = dir.path() + "//sa.options";
    LogCapture log;
    BmiSystem *system = nullptr;
    ASSERT_EQ(bmiInitSystem("1", as_passed.c_str(), &system), 0u);
    const std::vector<std::string> want = {
        "SpamAssassin callout debugging enabled; config " + as_passed,
        "IP address 127.0.0.1 specified",
        "Port 1783 selected",
        "Mode 2 selected",
        "Field \"X-Spam: \" selected",
        "Verdict \"junk\" selected",
        kCheckLine,
    };
    EXPECT_EQ(log.lines(), want) << "got:\n" << joined(log.lines());
    // Cleared so that the next comparison sees the line from bmiFreeSystem alone. No handle owns
    // the system here, so the test frees it by hand.
    log.clear();
    EXPECT_EQ(bmiFreeSystem(system), 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Freeing SpamAssassin system context"});
}

// A negative level is as quiet as 0 or no DEBUG line. The inner block frees the system before the
// log is read, so a line from bmiFreeSystem would be caught as well.
TEST(InitSystem, DebugZeroOrBelowWritesOnlyTheLinesThatAlwaysStand)
{
    for (const char *debug : {"DEBUG=0\n", "DEBUG=-1\n", ""}) {
        SCOPED_TRACE(debug);
        LogCapture log;
        {
            const SystemHandle s = make_system_from_text(std::string(debug) + kEverySetting);
            ASSERT_TRUE(s);
        } // bmiFreeSystem is silent too
        EXPECT_EQ(log.lines(), std::vector<std::string>{kCheckLine}) << joined(log.lines());
    }
}

// Null gives success and no log line, as there is no system whose debug level could be asked.
TEST(FreeSystem, AcceptsNull)
{
    LogCapture log;
    EXPECT_EQ(bmiFreeSystem(nullptr), 0u);
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
