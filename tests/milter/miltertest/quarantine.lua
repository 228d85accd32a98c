-- --on-spam quarantine: spam is tagged and held by the MTA; other mail is
-- only tagged.
dofile(HERE .. "/common.lua")

local conn = start_filter(OPTIONS, "--on-spam", "quarantine")
send_message(conn, {{"From", "sender@test.example"}}, GTUBE)
expect_reply(conn, SMFIR_CONTINUE, "GTUBE")
expect_verdict(conn, " True ; ", "GTUBE")
if not mt.eom_check(conn, MT_QUARANTINE, "spam") then
    error("GTUBE: not quarantined with the reason 'spam'")
end

send_message(conn, {{"From", "sender@test.example"}}, PLAIN)
expect_verdict(conn, " False ; ", "plain")
if mt.eom_check(conn, MT_QUARANTINE) then
    error("plain: quarantined")
end
mt.disconnect(conn)
