-- --on-spam reject: spam is answered 550 with a short text; other mail is
-- tagged as usual.
dofile(HERE .. "/common.lua")

local conn = start_filter(OPTIONS, "--on-spam", "reject")
send_message(conn, {{"From", "sender@test.example"}, {"Spam-Test", "False ; forged"}}, GTUBE)
expect_reply(conn, SMFIR_REPLYCODE, "GTUBE")
expect_smtp_reply(conn, "550", "5.7.1", "Message rejected as spam", "GTUBE")
expect_no_verdict(conn, "GTUBE")

send_message(conn, {{"From", "sender@test.example"}}, PLAIN)
expect_reply(conn, SMFIR_CONTINUE, "plain")
expect_verdict(conn, " False ; ", "plain")
mt.disconnect(conn)
