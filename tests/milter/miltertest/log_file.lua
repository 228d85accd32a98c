-- --log FILE keeps the per-message lines beside the plug-in's debug lines,
-- across a reload too: each line has the Message-ID, passed for ham and
-- tagged for spam, and the daemon of a HOST list that answered after the
-- one before it refused.
-- log: message-id=<ham.1@test.example>
-- log: SIGHUP: started a new system from
dofile(HERE .. "/common.lua")

local up_port = string.match(read_file(OPTIONS), "PORT=(%d+)")
local down_port = string.match(read_file(DOWN_OPTIONS), "PORT=(%d+)")
local options = WORK .. "/list.options"
local log_file = WORK .. "/milter.log"
write_file(options, "HOST=127.0.0.1:" .. down_port .. ", 127.0.0.1:" .. up_port .. "\nTIMEOUT=30\nDEBUG=1\n")

-- `fragment` is in the --log file.
local function expect_in_file(fragment, what)
    if string.find(read_file(log_file), fragment, 1, true) == nil then
        error(what .. ": the --log file lacks '" .. fragment .. "':\n" .. read_file(log_file))
    end
end

local daemon = " daemon=127.0.0.1:" .. up_port .. " action="
local conn = start_filter(options, "--log", log_file)
send_message(conn, {{"From", "sender@test.example"}, {"Message-ID", "<ham.1@test.example>"}}, PLAIN)
expect_verdict(conn, " False ; ", "ham")
expect_in_file("message-id=<ham.1@test.example> score=", "ham")
expect_in_file(daemon .. "passed\n", "ham")
send_message(conn, {{"From", "sender@test.example"}, {"Message-ID", " <spam.1@test.example> "}}, GTUBE)
expect_verdict(conn, " True ; ", "spam")
expect_in_file("message-id=<spam.1@test.example> score=", "spam")
expect_in_file(daemon .. "tagged\n", "spam")
mt.disconnect(conn)

mt.signal(1)
wait_for_log("SIGHUP: started a new system from", 60)
local after = connect()
send_message(after, {{"From", "sender@test.example"}, {"Message-ID", "<after.reload@test.example>"}}, PLAIN)
expect_verdict(after, " False ; ", "after the reload")
expect_in_file("bmimilter: SIGHUP: started a new system from", "the reload")
expect_in_file("message-id=<after.reload@test.example> score=", "after the reload")
expect_in_file("Failing over from spamd server 127.0.0.1:" .. down_port, "the plug-in's own lines")
mt.disconnect(after)
