-- spamd down, --on-error tempfail: 451, so that the client tries again.
-- log: reply=451 action=failed: bmiEndBody failed with code -1: Error connecting to SpamAssassin server
dofile(HERE .. "/common.lua")

local conn = start_filter(DOWN_OPTIONS, "--on-error", "tempfail")
send_message(conn, {{"From", "sender@test.example"}}, PLAIN)
expect_reply(conn, SMFIR_REPLYCODE, "spamd down")
expect_smtp_reply(conn, "451", "4.7.1", "Spam check unavailable, try again later", "spamd down")
expect_no_verdict(conn, "spamd down")
mt.disconnect(conn)
