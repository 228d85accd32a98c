-- policy_common.lua - what the policy scripts share beyond common.lua:
-- messages that choose their own verdict from scored_spamd.py, and
-- whether a message reached the daemon at all.
--
-- run.sh defines, besides common.lua's names, SCORED_OPTIONS (the scored
-- daemon, CHECK), SCORED_SYMBOLS_OPTIONS (the same, USE_CHECK=0) and
-- REQUESTS (the daemon's list of the Subjects it was sent, one a line).

dofile(HERE .. "/common.lua")

-- Every connection says HELO at once: miltertest's first mailfrom would
-- send it on its own and drop the macros given for the sender with it.
local connect_without_helo = connect
function connect()
    local conn = connect_without_helo()
    check(mt.helo(conn, "client.test.example"), "helo")
    return conn
end

-- How many requests the scored daemon has answered so far.  It writes the
-- line before it answers, so a message whose end-of-message reply has
-- come is counted.
function requests_seen()
    local count = 0
    local file = io.open(REQUESTS, "r")
    if file == nil then
        error("cannot read the scored daemon's request list " .. REQUESTS)
    end
    for _ in file:lines() do
        count = count + 1
    end
    file:close()
    return count
end

-- The header fields of a message that spamd is to score `score`, with
-- the Subject `subject` (none when nil) and the further fields `extra`.
function scored_headers(subject, score, extra)
    local fields = {{"From", "sender@test.example"}, {"X-Test-Score", score}}
    if subject ~= nil then
        table.insert(fields, {"Subject", subject})
    end
    for _, field in ipairs(extra or {}) do
        table.insert(fields, field)
    end
    return fields
end

-- Sends one message with the queue id `id`; returns how many requests it
-- caused the daemon (0 or 1).
function send_scored(conn, id, headers, body)
    local before = requests_seen()
    check(mt.macro(conn, SMFIC_MAIL, "i", id), "macro i")
    send_message(conn, headers, body or PLAIN)
    return requests_seen() - before
end

function expect_checked(requests, what)
    if requests ~= 1 then
        error(what .. ": the daemon got " .. requests .. " requests, not 1")
    end
end

-- A skipped message: it goes on, untouched, and spamd never saw it.
function expect_skipped(conn, requests, what)
    if requests ~= 0 then
        error(what .. ": skipped, yet the daemon got " .. requests .. " requests")
    end
    expect_reply(conn, SMFIR_CONTINUE, what)
    expect_no_verdict(conn, what)
    -- (A removed header counts as changed for MT_HDRCHANGE: only the
    -- Subject is asked about.)
    if mt.eom_check(conn, MT_HDRADD) or mt.eom_check(conn, MT_HDRINSERT) or mt.eom_check(conn, MT_HDRCHANGE, "Subject") then
        error(what .. ": a skipped message got a header field")
    end
end

-- The header field `name` was added once with `value` (its leading blank
-- included, as the milter negotiated it).
function expect_added(conn, name, value, what)
    local got = mt.getheader(conn, name, 0)
    if got ~= value then
        error(what .. ": " .. name .. " is '" .. tostring(got) .. "', not '" .. value .. "'")
    end
    if mt.getheader(conn, name, 1) ~= nil then
        error(what .. ": " .. name .. " was added more than once")
    end
end

function expect_not_added(conn, name, what)
    if mt.getheader(conn, name, 0) ~= nil then
        error(what .. ": " .. name .. " was added")
    end
end
