-- SIGTERM while a session is idle after MAIL FROM and RCPT TO: no message
-- is past DATA, so bmimilter stops at once rather than after --stop-wait;
-- a session that has reached DATA is a message in flight and holds it.
-- log: stopping: 1 messages in flight
-- log: stopped
dofile(HERE .. "/common.lua")

local idle = start_filter(OPTIONS, "--stop-wait", "300")
begin_message(idle)
local at_data = connect()
begin_message(at_data)
check(mt.data(at_data), "data")
mt.signal(15)
wait_for_log("stopping: 1 messages in flight", 60)
end_message(at_data, GTUBE)
expect_verdict(at_data, " True ; ", "the message past DATA")
-- Far below --stop-wait: the idle session does not hold the stop.
wait_for_log("bmimilter: stopped", 60)
