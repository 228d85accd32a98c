-- farm_milter.lua - messages FIRST..LAST through bmimilter on SOCKET, a new
-- milter connection every 50 of them, as farm_dns_test.py's milter run
-- sends them from several miltertest processes at once.  Every fourth
-- message carries GTUBE.  Each must come back with CONTINUE and a verdict
-- header: a message the plug-in could not check gets none (--on-error
-- accept), and fails the run here.  STREAM is tests/support/milter_stream.lua.
mt.set_timeout(120)
dofile(STREAM)

local gtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n"
send_stream({
    first = tonumber(FIRST),
    last = tonumber(LAST),
    per_connection = 50,
    client = {"client.farm.test", "10.53.0.1"},
    sender = "<sender@farm.test>",
    recipient = "<postmaster@farm.test>",
    headers = function(n)
        return {{"From", "sender@farm.test"}, {"Subject", "farm " .. n}, {"Message-ID", "<farm-" .. n .. "@farm.test>"}}
    end,
    body = function(n)
        return n % 4 == 0 and gtube or "Hello,\r\n\r\nthe minutes are in the folder.\r\n"
    end,
    verdict = function(n)
        return n % 4 == 0 and " True ; " or " False ; "
    end,
})
