-- common.lua - what every bmimilter script shares: starting the filter,
-- sending one message, and checking what it asked of the MTA.
--
-- run.sh defines BMIMILTER, PLUGIN, SOCKET, OPTIONS (a running spamd),
-- DOWN_OPTIONS (a port nothing listens on), START_WAIT (seconds the
-- filter may take to listen), WORK (a directory to write) and LOG (the
-- filter's log).

GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n"
PLAIN = "Hello,\r\n\r\nthe notes of today's meeting are in the usual folder.\r\n"
FIELD = "Spam-Test"

mt.set_timeout(60)

function check(result, what)
    if result ~= nil then
        error(what .. ": " .. tostring(result))
    end
end

-- Starts bmimilter with `options` and the extra arguments, and returns a
-- connection that has announced a client.
function start_filter(options, ...)
    mt.startfilter(BMIMILTER, "--foreground", "--allow-root", "--options", options, "--socket", SOCKET, "--plugin", PLUGIN, ...)
    return connect()
end

function connect()
    local conn = mt.connect(SOCKET, tonumber(START_WAIT) * 10, 0.1)
    if conn == nil then
        error("cannot connect to bmimilter on " .. SOCKET)
    end
    check(mt.conninfo(conn, "client.test.example", "127.0.0.1"), "conninfo")
    return conn
end

function begin_message(conn, headers)
    check(mt.mailfrom(conn, "<sender@test.example>"), "mailfrom")
    check(mt.rcptto(conn, "<someone@test.example>"), "rcptto")
    for _, field in ipairs(headers or {}) do
        check(mt.header(conn, field[1], field[2]), "header " .. field[1])
    end
end

function end_message(conn, body)
    check(mt.eoh(conn), "eoh")
    if body ~= nil then
        check(mt.bodystring(conn, body), "body")
    end
    check(mt.eom(conn), "eom")
end

function send_message(conn, headers, body)
    begin_message(conn, headers)
    end_message(conn, body)
end

function expect_reply(conn, wanted, what)
    local got = mt.getreply(conn)
    if got ~= wanted then
        error(what .. ": the reply is '" .. string.char(got) .. "', not '" .. string.char(wanted) .. "'")
    end
end

-- The message got exactly one verdict header, and its value starts with
-- `prefix` (" True ; ", " False ; ").
function expect_verdict(conn, prefix, what)
    local value = mt.getheader(conn, FIELD, 0)
    if value == nil then
        error(what .. ": no " .. FIELD .. " header was added")
    end
    if string.sub(value, 1, #prefix) ~= prefix then
        error(what .. ": the verdict header is '" .. value .. "', not '" .. prefix .. "...'")
    end
    if mt.getheader(conn, FIELD, 1) ~= nil then
        error(what .. ": more than one " .. FIELD .. " header was added")
    end
end

function expect_no_verdict(conn, what)
    if mt.eom_check(conn, MT_HDRADD, FIELD) or mt.eom_check(conn, MT_HDRINSERT, FIELD) then
        error(what .. ": a verdict header was added")
    end
end

function expect_forged_removed(conn, what)
    if not mt.eom_check(conn, MT_HDRDELETE, FIELD) then
        error(what .. ": the incoming " .. FIELD .. " header was not removed")
    end
end

function expect_smtp_reply(conn, code, status, text, what)
    if not mt.eom_check(conn, MT_SMTPREPLY, code, status, text) then
        error(what .. ": no '" .. code .. " " .. status .. " " .. text .. "' reply")
    end
end

function read_file(path)
    local file = assert(io.open(path, "r"))
    local text = file:read("*a")
    file:close()
    return text
end

function write_file(path, text)
    local file = assert(io.open(path, "w"))
    file:write(text)
    file:close()
end

-- Waits at most `seconds` until the filter's log holds `fragment` `count`
-- times (1 when not given).
function wait_for_log(fragment, seconds, count)
    count = count or 1
    for _ = 1, seconds * 10 do
        local text = read_file(LOG)
        local found, from = 0, 1
        while true do
            local at = string.find(text, fragment, from, true)
            if at == nil then
                break
            end
            found, from = found + 1, at + #fragment
        end
        if found >= count then
            return
        end
        mt.sleep(0.1)
    end
    error("the filter's log did not show '" .. fragment .. "' " .. count .. " times within " .. seconds .. " seconds")
end
