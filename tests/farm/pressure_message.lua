-- pressure_message.lua - one message N through bmimilter on SOCKET, as
-- farm_pressure_test.py sends 200 of them at once from as many miltertest
-- processes.  It prints "judged" when the message came back with CONTINUE
-- and a verdict header, "deferred" when bmimilter answered 451 (its
-- --on-error tempfail), and fails on anything else.
mt.set_timeout(120)

local function check(result, what)
    if result ~= nil then
        error(what .. ": " .. tostring(result))
    end
end

local conn = mt.connect(SOCKET, 300, 0.1)
if conn == nil then
    error("cannot connect to bmimilter on " .. SOCKET)
end
check(mt.conninfo(conn, "client.farm.test", "10.54.0.1"), "conninfo")
check(mt.mailfrom(conn, "<sender@farm.test>"), "mailfrom")
check(mt.rcptto(conn, "<postmaster@farm.test>"), "rcptto")
check(mt.header(conn, "From", "sender@farm.test"), "header")
check(mt.header(conn, "Subject", "pressure " .. N), "header")
check(mt.header(conn, "Message-ID", "<pressure-" .. N .. "@farm.test>"), "header")
check(mt.eoh(conn), "eoh")
check(mt.bodystring(conn, "Hello,\r\n\r\nthe minutes of meeting " .. N .. " are in the folder.\r\n"), "body")
check(mt.eom(conn), "eom")
local reply = mt.getreply(conn)
if reply == SMFIR_CONTINUE then
    local verdict = mt.getheader(conn, "Spam-Test", 0)
    local want = " False ; "
    if verdict == nil or string.sub(verdict, 1, #want) ~= want then
        error("message " .. N .. ": the verdict header is " .. tostring(verdict))
    end
    print("judged")
elseif reply == SMFIR_REPLYCODE then
    if not mt.eom_check(conn, MT_SMTPREPLY, "451", "4.7.1", "Spam check unavailable, try again later") then
        error("message " .. N .. ": a reply code other than 451")
    end
    print("deferred")
else
    error("message " .. N .. ": the reply is '" .. string.char(reply) .. "'")
end
mt.disconnect(conn)
