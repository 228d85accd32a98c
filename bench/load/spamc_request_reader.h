// spamc_request_reader.h - how far one SPAMC request has come in, so that
// a daemon answers when the request is whole rather than at the client's
// half-close.
//
// A request is a header (the method line, then "Name: value" lines, then
// an empty line) and a body of exactly Content-length bytes.  The reader
// takes the bytes as they arrive and says when the request is complete.
// A client that half-closes after its request is accepted too: its FIN
// comes after the last byte, and a request without a Content-length line
// ends at that FIN.  Bytes past Content-length are ignored.
//
// Limits: the header may hold at most kMostHeader bytes; the name
// "Content-length" is matched in any case; its value must be a decimal
// number alone.  Nothing else of the header is looked at but the method.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace load {

class SpamcRequestReader {
public:
    static constexpr std::size_t kMostHeader = 4096;

    enum class State {
        reading,   // more bytes are due
        complete,  // the whole request is in
        malformed, // a header too long, or a Content-length that is no number
        cut_short, // the peer's FIN came before the request was whole
    };

    // The next bytes from the peer.
    State take(std::string_view bytes);
    // The peer half-closed (a read returned 0).
    State end_of_input();

    State state() const { return state_; }
    // The method is SYMBOLS; read once the header is in.
    bool wants_symbols() const { return symbols_; }

private:
    State read_header();

    State state_ = State::reading;
    std::string header_;
    bool header_done_ = false;
    bool has_length_ = false;
    std::size_t body_left_ = 0;
    bool symbols_ = false;
};

} // namespace load
