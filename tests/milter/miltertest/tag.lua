-- The default action: every message gets its verdict header, incoming
-- ones of that name are removed, and one connection carries many
-- messages of every shape.
-- log: NOQUEUE: client=127.0.0.1 from=<sender@test.example> rcpts=1 score=
-- log: NOQUEUE: client=127.0.0.1 from=<sender@test.example> rcpts=3 score=
-- log:  daemon=127.0.0.1:
-- log:  action=tagged
-- log:  action=passed
dofile(HERE .. "/common.lua")

local conn = start_filter(OPTIONS)

send_message(conn, {{"From", "sender@test.example"}, {"Subject", "gtube"}, {"Spam-Test", "False ; 0.0 / 5.0"},
                    {"spam-test", "False ; forged in lower case"}}, GTUBE)
expect_reply(conn, SMFIR_CONTINUE, "GTUBE")
expect_verdict(conn, " True ; ", "GTUBE")
expect_forged_removed(conn, "GTUBE")

-- The same connection: a plain message with a folded header field.
send_message(conn, {{"From", "sender@test.example"}, {"Subject", "notes"},
                    {"X-Folded", "first part\r\n\tsecond part"}}, PLAIN)
expect_reply(conn, SMFIR_CONTINUE, "plain")
expect_verdict(conn, " False ; ", "plain")
if mt.eom_check(conn, MT_HDRDELETE, FIELD) then
    error("plain: a header was removed that was not there")
end

-- Several recipients, no header field and no body at all.
check(mt.mailfrom(conn, "<sender@test.example>"), "mailfrom")
for i = 1, 3 do
    check(mt.rcptto(conn, "<user" .. i .. "@test.example>"), "rcptto")
end
end_message(conn, nil)
expect_reply(conn, SMFIR_CONTINUE, "empty")
expect_verdict(conn, " ", "empty")

-- A message bigger than the plug-in's buffer, in many body pieces: it is
-- judged by its first part.
begin_message(conn, {{"From", "sender@test.example"}, {"Subject", "big"}})
check(mt.eoh(conn), "eoh")
check(mt.bodystring(conn, GTUBE), "body")
check(mt.bodyrandom(conn, 300000), "body")
check(mt.eom(conn), "eom")
expect_verdict(conn, " True ; ", "big")

-- An aborted transaction, then the next message on the connection.
begin_message(conn, {{"From", "sender@test.example"}, {"Subject", "aborted"}})
check(mt.abort(conn), "abort")
send_message(conn, {{"From", "sender@test.example"}, {"Subject", "after the abort"}}, GTUBE)
expect_verdict(conn, " True ; ", "after the abort")
mt.disconnect(conn)

-- A client that goes away in the middle of a message leaves nothing
-- behind: the next connection is served as usual.
local gone = connect()
begin_message(gone, {{"From", "sender@test.example"}, {"Subject", "cut off"}})
mt.disconnect(gone, false)
local next = connect()
send_message(next, {{"From", "sender@test.example"}, {"Subject", "next"}}, PLAIN)
expect_verdict(next, " False ; ", "after a lost client")
mt.disconnect(next)
