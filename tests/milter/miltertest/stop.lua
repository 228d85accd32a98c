-- SIGTERM while a message is in flight: the message still gets its
-- verdict, and a message that starts after the stop began is refused
-- with a temporary failure: at MAIL FROM, or at DATA when its envelope
-- came before the stop.
-- log: stopping: 1 messages in flight
-- log: stopped
dofile(HERE .. "/common.lua")

local in_flight = start_filter(OPTIONS)
local late = connect()
local at_data = connect()
begin_message(in_flight, {{"From", "sender@test.example"}, {"Subject", "in flight"}})
begin_message(at_data)
mt.signal(15)
-- Long enough for the signal to be handled; the message in flight waits.
mt.sleep(2)
check(mt.mailfrom(late, "<sender@test.example>"), "mailfrom after the stop")
expect_reply(late, SMFIR_REPLYCODE, "a message begun after the stop")
check(mt.data(at_data), "data after the stop")
expect_reply(at_data, SMFIR_REPLYCODE, "a message whose content began after the stop")
end_message(in_flight, GTUBE)
expect_verdict(in_flight, " True ; ", "the message in flight")
