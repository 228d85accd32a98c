-- --spam-headers: SpamAssassin's conventional fields on spam and ham, the
-- forged incoming ones removed whatever their case or folding.
-- log: QSPAM: client=127.0.0.1 from=<sender@test.example> rcpts=1 score=17.5 required=5.0 rules=8 time=
dofile(HERE .. "/policy_common.lua")

local conn = start_filter(SCORED_SYMBOLS_OPTIONS, "--spam-headers")

local forged = {
    {"X-Spam-Flag", "NO"},
    {"x-spam-status", "No, score=-5.0 required=5.0\r\n\ttests=ALL_TRUSTED"},
    {"X-SPAM-LEVEL", ""},
    {"X-Spam-Score", "-5.0"},
    {"X-Spam-score", "-6.0"},
}
local rules = "SPF_HELO_NONE,BAYES_99,BAYES_999,DATE_IN_PAST_96_XX,FREEMAIL_FROM,HTML_MESSAGE,MIME_HTML_ONLY,RDNS_NONE"
expect_checked(send_scored(conn, "QSPAM", scored_headers("spam", "17.5", {{"X-Test-Rules", rules}, table.unpack(forged)})),
               "spam")
expect_reply(conn, SMFIR_CONTINUE, "spam")
expect_verdict(conn, " True ; ", "spam")
expect_added(conn, "X-Spam-Flag", " YES", "spam")
expect_added(conn, "X-Spam-Score", " 17.5", "spam")
expect_added(conn, "X-Spam-Level", " *****************", "spam")
expect_added(conn, "X-Spam-Status",
             " Yes, score=17.5 required=5.0 tests=BAYES_99,BAYES_999,\n\tDATE_IN_PAST_96_XX,FREEMAIL_FROM," ..
             "HTML_MESSAGE,MIME_HTML_ONLY,RDNS_NONE,\n\tSPF_HELO_NONE", "spam")
for _, name in ipairs({"X-Spam-Flag", "X-Spam-Status", "X-Spam-Level", "X-Spam-Score"}) do
    if not mt.eom_check(conn, MT_HDRDELETE, name) then
        error("spam: the incoming " .. name .. " was not removed")
    end
end

-- Ham: no flag, "No" and no stars below one point; a forged flag goes.
expect_checked(send_scored(conn, "QHAM", scored_headers("ham", "0.4", {{"X-Spam-Flag", "YES"}})), "ham")
expect_verdict(conn, " False ; ", "ham")
expect_not_added(conn, "X-Spam-Flag", "ham")
expect_added(conn, "X-Spam-Score", " 0.4", "ham")
expect_added(conn, "X-Spam-Level", " ", "ham")
expect_added(conn, "X-Spam-Status", " No, score=0.4 required=5.0 tests=none", "ham")
if not mt.eom_check(conn, MT_HDRDELETE, "X-Spam-Flag") then
    error("ham: the forged X-Spam-Flag was not removed")
end
mt.disconnect(conn)
