-- milter_stream.lua - many messages through bmimilter on SOCKET, as an MTA
-- sends them: a new milter connection every `per_connection` messages,
-- each message wanted back with CONTINUE and a verdict header that starts
-- as its own says.  Any other outcome ends the script with an error that
-- names the message.  Loaded with dofile by the scripts that send a
-- stream (tests/farm/farm_milter.lua, bench/milter_soak.lua); they say
-- what each message is:
--   first, last       the numbers of the messages sent
--   per_connection    messages a milter connection
--   client            {name, address}, the client of every connection
--   sender, recipient the envelope, in angle brackets
--   headers(n)        the header fields of message n, {{name, value}, ...}
--   body(n)           its body
--   verdict(n)        what its Spam-Test header must start with

local function check(result, what)
    if result ~= nil then
        error(what .. ": " .. tostring(result))
    end
end

function send_stream(stream)
    local conn = nil
    for n = stream.first, stream.last do
        if conn == nil then
            conn = mt.connect(SOCKET, 300, 0.1)
            if conn == nil then
                error("cannot connect to bmimilter on " .. SOCKET)
            end
            check(mt.conninfo(conn, stream.client[1], stream.client[2]), "conninfo")
        end
        check(mt.mailfrom(conn, stream.sender), "mailfrom")
        check(mt.rcptto(conn, stream.recipient), "rcptto")
        for _, field in ipairs(stream.headers(n)) do
            check(mt.header(conn, field[1], field[2]), "header")
        end
        check(mt.eoh(conn), "eoh")
        check(mt.bodystring(conn, stream.body(n)), "body")
        check(mt.eom(conn), "eom")
        if mt.getreply(conn) ~= SMFIR_CONTINUE then
            error("message " .. n .. ": the reply is '" .. string.char(mt.getreply(conn)) .. "'")
        end
        local verdict = mt.getheader(conn, "Spam-Test", 0)
        local want = stream.verdict(n)
        if verdict == nil or string.sub(verdict, 1, #want) ~= want then
            error("message " .. n .. ": the verdict header is " .. tostring(verdict))
        end
        if n % stream.per_connection == 0 then
            mt.disconnect(conn)
            conn = nil
        end
    end
    if conn ~= nil then
        mt.disconnect(conn)
    end
end
