-- --defer-other-users with an options file that maps no recipients to
-- spamd users: a warning at start says that it defers nothing, every
-- recipient goes on, and the message's line has no user.
-- log: warning: --defer-other-users defers no recipient: the options file maps no recipients to spamd users (USER_BY_RECIPIENT)
-- log: : client=127.0.0.1 from=<sender@test.example> rcpts=3 score=
dofile(HERE .. "/common.lua")

local conn = start_filter(OPTIONS, "--defer-other-users")
check(mt.mailfrom(conn, "<sender@test.example>"), "mailfrom")
for _, recipient in ipairs({"<alice@test.example>", "<bob@test.example>", "<carol@test.example>"}) do
    check(mt.rcptto(conn, recipient), "rcptto " .. recipient)
    expect_reply(conn, SMFIR_CONTINUE, recipient)
end
end_message(conn, GTUBE)
expect_verdict(conn, " True ; ", "GTUBE to three recipients")
mt.disconnect(conn)
