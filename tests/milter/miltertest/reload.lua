-- SIGHUP with messages in flight: each finishes on the system it started
-- on, the messages after the signal start on the options file as it is
-- then (told apart by FIELD, the verdict header's name), and a file that
-- does not start leaves the running system in place.
-- log: SIGHUP: started a new system from
-- log: does not start, so the running system stays
dofile(HERE .. "/common.lua")

local options = WORK .. "/reload.options"
local up = read_file(OPTIONS)
write_file(options, up)
local first = start_filter(options)
begin_message(first, {{"From", "sender@test.example"}, {"Subject", "in flight across a reload"}})

write_file(options, up .. "FIELD=X-Reloaded\n")
mt.signal(1)
wait_for_log("SIGHUP: started a new system from", 60)
local second = connect()
send_message(second, {{"From", "sender@test.example"}}, GTUBE)
if mt.getheader(second, "X-Reloaded", 0) == nil then
    error("a message after the reload got no X-Reloaded verdict")
end
expect_no_verdict(second, "a message after the reload")
begin_message(second, {{"From", "sender@test.example"}, {"Subject", "in flight across a failed reload"}})

-- A file that names no daemon does not start; the running system stays.
write_file(options, "TIMEOUT=30\n")
mt.signal(1)
wait_for_log("does not start, so the running system stays", 60)
local third = connect()
send_message(third, {{"From", "sender@test.example"}}, GTUBE)
if mt.getheader(third, "X-Reloaded", 0) == nil then
    error("after a failed reload a message got no X-Reloaded verdict")
end

end_message(first, GTUBE)
expect_verdict(first, " True ; ", "the message begun before the reload")
end_message(second, GTUBE)
if mt.getheader(second, "X-Reloaded", 0) == nil then
    error("the message begun before the failed reload got no X-Reloaded verdict")
end
