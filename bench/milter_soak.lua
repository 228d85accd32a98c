-- milter_soak.lua - MESSAGES messages through bmimilter, a new milter
-- connection every PER_CONNECTION of them (as an MTA opens one per SMTP
-- session), every other one marked as ham for the canned spamd.  Run by
-- bench/milter_soak.sh and bench/milter_cpu.sh, which define SOCKET,
-- MESSAGES, PER_CONNECTION and STREAM (tests/support/milter_stream.lua).
mt.set_timeout(60)
dofile(STREAM)

local body = string.rep("Lorem ipsum dolor sit amet, consectetur adipiscing elit.\r\n", 60)
send_stream({
    first = 1,
    last = tonumber(MESSAGES),
    per_connection = tonumber(PER_CONNECTION),
    client = {"client.test.example", "127.0.0.1"},
    sender = "<sender@test.example>",
    recipient = "<someone@test.example>",
    headers = function(n)
        return {{"From", "sender@test.example"}, {"Subject", "soak " .. n .. (n % 2 == 0 and " canned-ham" or "")},
                {"Spam-Test", "forged"}}
    end,
    body = function()
        return body
    end,
    verdict = function(n)
        return n % 2 == 0 and " False ; " or " True ; "
    end,
})
