-- farm_milter.lua - messages FIRST..LAST through bmimilter on SOCKET, a new
-- milter connection every 50 of them, as farm_dns_test.py's milter run
-- sends them from several miltertest processes at once.  Every fourth
-- message carries GTUBE.  Each must come back with CONTINUE and a verdict
-- header: a message the plug-in could not check gets none (--on-error
-- accept), and fails the run here.
mt.set_timeout(120)

local function check(result, what)
    if result ~= nil then
        error(what .. ": " .. tostring(result))
    end
end

local gtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n"
local conn = nil
for n = tonumber(FIRST), tonumber(LAST) do
    if conn == nil then
        conn = mt.connect(SOCKET, 300, 0.1)
        if conn == nil then
            error("cannot connect to bmimilter on " .. SOCKET)
        end
        check(mt.conninfo(conn, "client.farm.test", "10.53.0.1"), "conninfo")
    end
    check(mt.mailfrom(conn, "<sender@farm.test>"), "mailfrom")
    check(mt.rcptto(conn, "<postmaster@farm.test>"), "rcptto")
    check(mt.header(conn, "From", "sender@farm.test"), "header")
    check(mt.header(conn, "Subject", "farm " .. n), "header")
    check(mt.header(conn, "Message-ID", "<farm-" .. n .. "@farm.test>"), "header")
    check(mt.eoh(conn), "eoh")
    check(mt.bodystring(conn, n % 4 == 0 and gtube or "Hello,\r\n\r\nthe minutes are in the folder.\r\n"), "body")
    check(mt.eom(conn), "eom")
    if mt.getreply(conn) ~= SMFIR_CONTINUE then
        error("message " .. n .. ": the reply is '" .. string.char(mt.getreply(conn)) .. "'")
    end
    local verdict = mt.getheader(conn, "Spam-Test", 0)
    local want = n % 4 == 0 and " True ; " or " False ; "
    if verdict == nil or string.sub(verdict, 1, #want) ~= want then
        error("message " .. n .. ": the verdict header is " .. tostring(verdict))
    end
    if n % 50 == 0 then
        mt.disconnect(conn)
        conn = nil
    end
end
if conn ~= nil then
    mt.disconnect(conn)
end
