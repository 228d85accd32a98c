-- --subject-tag "[SPAM]": the Subject of spam gets the tag once, spam
-- without a Subject gets one, ham keeps its Subject.
dofile(HERE .. "/policy_common.lua")

local conn = start_filter(SCORED_OPTIONS, "--subject-tag", "[SPAM]")

-- Each message: its Subject (nil: none), its score, and the Subject it
-- ends with ({MT_HDRCHANGE or MT_HDRADD, value}), or nil when it keeps it.
local cases = {
    {"spam", "cheap pills", "20", {MT_HDRCHANGE, " [SPAM] cheap pills"}},
    {"spam without a Subject", nil, "20", {MT_HDRADD, " [SPAM]"}},
    {"tagged already", "[spam] cheap pills", "20", nil},
    {"tagged already, no blank behind the tag", "[SPAM]hello", "20", nil},
    {"long: folded within 998 bytes a line", string.rep("a", 500) .. " " .. string.rep("b", 500), "20",
     {MT_HDRCHANGE, " [SPAM] " .. string.rep("a", 500) .. "\n " .. string.rep("b", 500)}},
    {"folded", "folded\n\tsubject", "20", {MT_HDRCHANGE, " [SPAM] folded\n\tsubject"}},
    {"ham", "meeting notes", "1.0", nil},
}
for n, case in ipairs(cases) do
    local what, subject, score, wanted = case[1], case[2], case[3], case[4]
    expect_checked(send_scored(conn, "QS" .. n, scored_headers(subject, score)), what)
    if wanted == nil then
        if mt.eom_check(conn, MT_HDRCHANGE, "Subject") or mt.eom_check(conn, MT_HDRADD, "Subject") then
            error(what .. ": the Subject was changed")
        end
    elseif not mt.eom_check(conn, wanted[1], "Subject", wanted[2]) then
        error(what .. ": the Subject is not '" .. wanted[2] .. "'")
    end
end
mt.disconnect(conn)
