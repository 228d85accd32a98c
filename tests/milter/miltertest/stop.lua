-- SIGTERM while a message is in flight: the message still gets its
-- verdict, and a message that starts after the stop began is refused
-- with a temporary failure.
-- log: stopping: 1 messages in flight
-- log: stopped
dofile(HERE .. "/common.lua")

local in_flight = start_filter(OPTIONS)
local late = connect()
begin_message(in_flight, {{"From", "sender@test.example"}, {"Subject", "in flight"}})
mt.signal(15)
-- Long enough for the signal to be handled; the message in flight waits.
mt.sleep(2)
check(mt.mailfrom(late, "<sender@test.example>"), "mailfrom after the stop")
expect_reply(late, SMFIR_REPLYCODE, "a message begun after the stop")
end_message(in_flight, GTUBE)
expect_verdict(in_flight, " True ; ", "the message in flight")
