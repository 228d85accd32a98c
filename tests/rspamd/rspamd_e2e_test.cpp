// rspamd_e2e_test.cpp - the plug-in against rspamd's spamc-protocol worker.
//
// rspamd answers a SPAMC/1.2 request in the newer form: a Content-length
// line stands between the status line and the Spam: line.  The plug-in
// must step over it, so that the verdict line carries rspamd's own result
// and symbols.  Each case compares the verdict with rspamd's answer for the
// very same bytes, fetched by an independent SPAMC client.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host_driver.h"
#include "plugin_system.h"
#include "raw_spamc.h"
#include "test_support.h"

namespace {

using testing_support::HostMessage;
using testing_support::HostRun;
using testing_support::sample_message;

constexpr std::size_t kVerdictCapacity = 257; // characters a verdict line can hold

// rspamd's answer, taken apart: the text after "Spam: " and the symbols
// line (the line after the empty line that ends the answer's header).
struct RspamdAnswer {
    bool had_content_length = false;
    std::string result; // empty when the answer has no Spam: line
    std::string symbols;
};

RspamdAnswer parse_answer(const std::string &answer)
{
    RspamdAnswer parsed;
    const std::vector<std::string> lines = testing_support::answer_lines(answer);
    for (std::size_t i = 1; i < lines.size(); i++) {
        if (lines[i].rfind("Content-length:", 0) == 0)
            parsed.had_content_length = true;
        if (lines[i].rfind("Spam: ", 0) == 0) {
            parsed.result = lines[i].substr(6);
            if (i + 2 < lines.size() && lines[i + 1].empty())
                parsed.symbols = lines[i + 2];
            break;
        }
    }
    return parsed;
}

class RspamdPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = testing_support::peer_value("rspamd", "PORT");
        ASSERT_FALSE(port_.empty()) << "the rspamd peer is not running: no PORT in " MTACLI_PEER_DIR "/rspamd/env";
    }

    std::vector<std::string> options(const std::vector<std::string> &extra) const
    {
        std::vector<std::string> lines{"HOST=127.0.0.1", "PORT=" + port_, "TIMEOUT=60"};
        lines.insert(lines.end(), extra.begin(), extra.end());
        return lines;
    }

    RspamdAnswer rspamd_answer(const std::string &command, const std::string &bytes) const
    {
        const std::optional<std::string> answer =
            testing_support::spamc_exchange(static_cast<uint16_t>(std::stoi(port_)), command, bytes);
        EXPECT_TRUE(answer.has_value()) << "rspamd did not answer the reference client";
        return parse_answer(answer.value_or(""));
    }

    std::string port_;
};

TEST_F(RspamdPeer, VerdictLineCarriesRspamdsOwnResultAndSymbols)
{
    struct Case {
        const char *name;
        const char *message;
        bool symbols;
        bool want_gtube_symbol;
    };
    const Case cases[] = {
        {"GTUBE asked with SYMBOLS carries the result and the GTUBE symbol", "gtube.eml", true, true},
        {"GTUBE asked with CHECK carries the result alone", "gtube.eml", false, false},
        {"a note between colleagues asked with SYMBOLS carries its result and symbols", "plain.eml", true, false},
        {"a note between colleagues asked with CHECK carries its result alone", "plain.eml", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto system = testing_support::make_system(options({c.symbols ? "USE_CHECK=0" : "USE_CHECK=1", "MODE=2"}));
        ASSERT_NE(system, nullptr);
        const HostMessage message = sample_message(c.message);
        const int before = testing_support::open_descriptor_count();

        const HostRun run = testing_support::run_message(system.get(), message);

        ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
        EXPECT_EQ(testing_support::open_descriptor_count(), before);
        const RspamdAnswer answer =
            rspamd_answer(c.symbols ? "SYMBOLS" : "CHECK", testing_support::submitted_bytes(message));
        ASSERT_TRUE(answer.had_content_length) << "rspamd no longer answers in the newer form";
        ASSERT_FALSE(answer.result.empty()) << "rspamd's answer has no Spam: line";
        std::string want = "Spam-Test: " + answer.result;
        if (c.symbols && !answer.symbols.empty())
            want += " ; " + answer.symbols;
        want = want.substr(0, kVerdictCapacity);
        const std::string line = run.verdict_line.value_or("");
        EXPECT_EQ(line, want);
        EXPECT_EQ(line.find("length"), std::string::npos) << "got '" << line << "'";
        EXPECT_EQ(line.find("GTUBE") != std::string::npos, c.want_gtube_symbol) << "got '" << line << "'";
        // Mode 2 sends every message to its verdict line.
        EXPECT_EQ(run.destination, run.verdict_line);
        EXPECT_EQ(run.recipients, message.recipients);
    }
}

} // namespace
