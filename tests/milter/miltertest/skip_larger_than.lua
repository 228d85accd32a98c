-- --skip-larger-than 20000: a message of header and body below it is
-- checked, one above it goes on unchecked (not judged by its first part).
-- log: QBIG: client=127.0.0.1 from=<sender@test.example> rcpts=1 action=skipped: larger than 20000 bytes
dofile(HERE .. "/policy_common.lua")

local limit = 20000
local conn = start_filter(SCORED_OPTIONS, "--skip-larger-than", tostring(limit))

-- The header fields of these messages take about 100 bytes; the bodies
-- put the whole 200 bytes on either side of the limit.
local headers = scored_headers("size", "20")
local line = string.rep("x", 98) .. "\r\n"
local small = string.rep(line, (limit - 300) // 100)
local big = string.rep(line, (limit + 100) // 100)

expect_checked(send_scored(conn, "QSMALL", headers, small), "below the limit")
expect_verdict(conn, " True ; ", "below the limit")

expect_skipped(conn, send_scored(conn, "QBIG", headers, big), "above the limit")

-- A body in many pieces adds up.
local before = requests_seen()
check(mt.macro(conn, SMFIC_MAIL, "i", "QPIECES"), "macro i")
begin_message(conn, headers)
check(mt.eoh(conn), "eoh")
for _ = 1, 30 do
    check(mt.bodystring(conn, string.rep(line, 10)), "body")
end
check(mt.eom(conn), "eom")
expect_skipped(conn, requests_seen() - before, "above the limit in pieces")

-- The next message on the connection is checked again.
expect_checked(send_scored(conn, "QAFTER", headers, small), "after a big one")
expect_verdict(conn, " True ; ", "after a big one")
mt.disconnect(conn)
