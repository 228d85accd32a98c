-- --skip-networks: clients inside the listed networks (IPv4 and IPv6)
-- go on unchecked, those outside are checked.
-- log: QIN4: client=10.1.2.3 from=<sender@test.example> rcpts=1 action=skipped: client in --skip-networks
-- log: QIN6: client=2001:db8::25 from=<sender@test.example> rcpts=1 action=skipped: client in --skip-networks
-- log: QOUT4: client=192.0.2.8 from=<sender@test.example> rcpts=1 score=20.0
dofile(HERE .. "/policy_common.lua")

mt.startfilter(BMIMILTER, "--foreground", "--allow-root", "--options", SCORED_OPTIONS, "--socket", SOCKET, "--plugin", PLUGIN,
               "--skip-networks", "10.0.0.0/8, 2001:db8::/32,192.0.2.7")

local cases = {
    {"10.1.2.3", "QIN4", true},
    {"10.255.255.255", "QEDGE", true},
    {"192.0.2.7", "QHOST", true},
    {"2001:db8::25", "QIN6", true},
    {"192.0.2.8", "QOUT4", false},
    {"11.0.0.1", "QOUT4B", false},
    {"2001:db9::25", "QOUT6", false},
}
for _, case in ipairs(cases) do
    local address, id, inside = case[1], case[2], case[3]
    local conn = mt.connect(SOCKET, tonumber(START_WAIT) * 10, 0.1)
    if conn == nil then
        error("cannot connect to bmimilter on " .. SOCKET)
    end
    check(mt.conninfo(conn, "client.test.example", address), "conninfo " .. address)
    check(mt.helo(conn, "client.test.example"), "helo")
    local requests = send_scored(conn, id, scored_headers(address, "20"))
    if inside then
        expect_skipped(conn, requests, address)
    else
        expect_checked(requests, address)
        expect_verdict(conn, " True ; ", address)
    end
    mt.disconnect(conn)
end
