-- --skip-authenticated: a message from a client that authenticated
-- ({auth_authen} set) goes on unchecked; the next one on the connection,
-- without it, is checked.
-- log: QA: client=127.0.0.1 from=<sender@test.example> rcpts=1 action=skipped: authenticated as alice
dofile(HERE .. "/policy_common.lua")

local conn = start_filter(SCORED_OPTIONS, "--skip-authenticated")

local before = requests_seen()
check(mt.macro(conn, SMFIC_MAIL, "i", "QA", "{auth_authen}", "alice"), "macro")
send_message(conn, scored_headers("submitted", "20", {{"Spam-Test", "True ; forged"}}), PLAIN)
expect_skipped(conn, requests_seen() - before, "authenticated")
expect_forged_removed(conn, "authenticated")

-- An empty {auth_authen} is no authentication.
before = requests_seen()
check(mt.macro(conn, SMFIC_MAIL, "i", "QE", "{auth_authen}", ""), "macro")
send_message(conn, scored_headers("empty login", "20"), PLAIN)
expect_checked(requests_seen() - before, "empty login")
expect_verdict(conn, " True ; ", "empty login")

expect_checked(send_scored(conn, "QU", scored_headers("unauthenticated", "20")), "unauthenticated")
expect_verdict(conn, " True ; ", "unauthenticated")
mt.disconnect(conn)
