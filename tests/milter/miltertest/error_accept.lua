-- spamd down, --on-error accept (the default): the message goes on without
-- a verdict, any incoming one is removed, and the log says why.
-- log: rcpts=1 time=
-- log: action=failed: bmiEndBody failed with code -1: Error connecting to SpamAssassin server; tried 127.0.0.1:
dofile(HERE .. "/common.lua")

local conn = start_filter(DOWN_OPTIONS)
send_message(conn, {{"From", "sender@test.example"}, {"Spam-Test", "False ; forged"}}, GTUBE)
expect_reply(conn, SMFIR_CONTINUE, "spamd down")
expect_no_verdict(conn, "spamd down")
expect_forged_removed(conn, "spamd down")
mt.disconnect(conn)
