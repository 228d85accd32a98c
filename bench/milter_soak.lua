-- milter_soak.lua - MESSAGES messages through bmimilter, a new milter
-- connection every PER_CONNECTION of them (as an MTA opens one per SMTP
-- session), every other one marked as ham for the canned spamd.  Run by
-- bench/milter_soak.sh, which defines SOCKET, MESSAGES and PER_CONNECTION.
mt.set_timeout(60)

local function check(result, what)
    if result ~= nil then
        error(what .. ": " .. tostring(result))
    end
end

local messages = tonumber(MESSAGES)
local per_connection = tonumber(PER_CONNECTION)
local body = string.rep("Lorem ipsum dolor sit amet, consectetur adipiscing elit.\r\n", 60)
local conn = nil
for n = 1, messages do
    if conn == nil then
        conn = mt.connect(SOCKET, 300, 0.1)
        if conn == nil then
            error("cannot connect to bmimilter on " .. SOCKET)
        end
        check(mt.conninfo(conn, "client.test.example", "127.0.0.1"), "conninfo")
    end
    check(mt.mailfrom(conn, "<sender@test.example>"), "mailfrom")
    check(mt.rcptto(conn, "<someone@test.example>"), "rcptto")
    check(mt.header(conn, "From", "sender@test.example"), "header")
    check(mt.header(conn, "Subject", "soak " .. n .. (n % 2 == 0 and " canned-ham" or "")), "header")
    check(mt.header(conn, "Spam-Test", "forged"), "header")
    check(mt.eoh(conn), "eoh")
    check(mt.bodystring(conn, body), "body")
    check(mt.eom(conn), "eom")
    if mt.getreply(conn) ~= SMFIR_CONTINUE then
        error("message " .. n .. ": the reply is '" .. string.char(mt.getreply(conn)) .. "'")
    end
    local verdict = mt.getheader(conn, "Spam-Test", 0)
    local want = n % 2 == 0 and " False ; " or " True ; "
    if verdict == nil or string.sub(verdict, 1, #want) ~= want then
        error("message " .. n .. ": the verdict header is " .. tostring(verdict))
    end
    if n % per_connection == 0 then
        mt.disconnect(conn)
        conn = nil
    end
end
if conn ~= nil then
    mt.disconnect(conn)
end
