-- --on-spam discard: spam is accepted and dropped; other mail is tagged.
dofile(HERE .. "/common.lua")

local conn = start_filter(OPTIONS, "--on-spam", "discard")
send_message(conn, {{"From", "sender@test.example"}}, GTUBE)
expect_reply(conn, SMFIR_DISCARD, "GTUBE")

send_message(conn, {{"From", "sender@test.example"}}, PLAIN)
expect_reply(conn, SMFIR_CONTINUE, "plain")
expect_verdict(conn, " False ; ", "plain")
mt.disconnect(conn)
