-- --on-spam reject --action-score 15: spam at or above 15 is rejected,
-- spam below it is tagged, ham goes on, and a verdict without a readable
-- score is rejected as its destination says.
-- log: Q20: client=127.0.0.1 from=<sender@test.example> rcpts=1 score=20.0 required=5.0 time=
-- log: action=rejected
-- log: Q14: client=127.0.0.1 from=<sender@test.example> rcpts=1 score=14.9 required=5.0 time=
-- log: action=tagged
dofile(HERE .. "/policy_common.lua")

local conn = start_filter(SCORED_OPTIONS, "--on-spam", "reject", "--action-score", "15")

local cases = {
    {"Q20", "20", SMFIR_REPLYCODE, "at twenty"},
    {"Q15", "15.0", SMFIR_REPLYCODE, "at the action score"},
    {"Q14", "14.9", SMFIR_CONTINUE, "just below the action score"},
    {"Q7", "7.5", SMFIR_CONTINUE, "spam below the action score"},
    {"Q1", "1.0", SMFIR_CONTINUE, "ham"},
}
for _, case in ipairs(cases) do
    local id, score, reply, what = case[1], case[2], case[3], case[4]
    expect_checked(send_scored(conn, id, scored_headers(what, score)), what)
    expect_reply(conn, reply, what)
    if reply == SMFIR_REPLYCODE then
        expect_smtp_reply(conn, "550", "5.7.1", "Message rejected as spam", what)
        expect_no_verdict(conn, what)
    elseif tonumber(score) >= 5 then
        expect_verdict(conn, " True ; ", what)
    else
        expect_verdict(conn, " False ; ", what)
    end
end

-- A result the milter cannot read a score from: the destination decides.
expect_checked(send_scored(conn, "QX", scored_headers("unreadable", "0", {{"X-Test-Result", "True ; lots / 5.0"}})),
               "unreadable score")
expect_reply(conn, SMFIR_REPLYCODE, "unreadable score")
mt.disconnect(conn)
