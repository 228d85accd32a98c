-- SIGHUP with messages in flight: each finishes on the system it started
-- on, the messages after the signal start on the options file as it is
-- then (told apart by FIELD, the verdict header's name), and a file that
-- does not start leaves the running system in place.
-- log: SIGHUP: started a new system from
-- log: does not start, so the running system stays
dofile(HERE .. "/common.lua")

local options = WORK .. "/reload.options"

-- Writes `text` as the options file, sends SIGHUP and waits until the log
-- says `logged`; then a message on a new connection must get its verdict
-- under FIELD=X-Reloaded alone.  Returns that connection.
local function reload(text, logged, what)
    write_file(options, text)
    mt.signal(1)
    wait_for_log(logged, 60)
    local conn = connect()
    send_message(conn, {{"From", "sender@test.example"}}, GTUBE)
    if mt.getheader(conn, "X-Reloaded", 0) == nil then
        error(what .. ": the message got no X-Reloaded verdict")
    end
    expect_no_verdict(conn, what)
    return conn
end

local up = read_file(OPTIONS)
write_file(options, up)
local first = start_filter(options)
begin_message(first, {{"From", "sender@test.example"}, {"Subject", "in flight across a reload"}})

local second = reload(up .. "FIELD=X-Reloaded\n", "SIGHUP: started a new system from", "after the reload")
begin_message(second, {{"From", "sender@test.example"}, {"Subject", "in flight across a failed reload"}})
-- A file that names no daemon does not start.
reload("TIMEOUT=30\n", "does not start, so the running system stays", "after a failed reload")

end_message(first, GTUBE)
expect_verdict(first, " True ; ", "the message begun before the reload")
end_message(second, GTUBE)
if mt.getheader(second, "X-Reloaded", 0) == nil then
    error("the message begun before the failed reload got no X-Reloaded verdict")
end
