-- --subject-tag "[SPAM]": the Subject of spam gets the tag once, spam
-- without a Subject gets one, ham keeps its Subject.
dofile(HERE .. "/policy_common.lua")

local conn = start_filter(SCORED_OPTIONS, "--subject-tag", "[SPAM]")

expect_checked(send_scored(conn, "QS1", scored_headers("cheap pills", "20")), "spam")
if not mt.eom_check(conn, MT_HDRCHANGE, "Subject", " [SPAM] cheap pills") then
    error("spam: the Subject was not tagged")
end

expect_checked(send_scored(conn, "QS2", scored_headers(nil, "20")), "spam without a Subject")
if not mt.eom_check(conn, MT_HDRADD, "Subject", " [SPAM]") then
    error("spam without a Subject: no Subject with the tag was added")
end

expect_checked(send_scored(conn, "QS3", scored_headers("[spam] cheap pills", "20")), "tagged already")
if mt.eom_check(conn, MT_HDRCHANGE, "Subject") or mt.eom_check(conn, MT_HDRADD, "Subject") then
    error("tagged already: the Subject was tagged again")
end

expect_checked(send_scored(conn, "QS4", scored_headers("folded\n\tsubject", "20")), "folded")
if not mt.eom_check(conn, MT_HDRCHANGE, "Subject", " [SPAM] folded\n\tsubject") then
    error("folded: the Subject was not tagged with its folding kept")
end

expect_checked(send_scored(conn, "QH", scored_headers("meeting notes", "1.0")), "ham")
if mt.eom_check(conn, MT_HDRCHANGE, "Subject") or mt.eom_check(conn, MT_HDRADD, "Subject") then
    error("ham: the Subject was changed")
end
mt.disconnect(conn)
