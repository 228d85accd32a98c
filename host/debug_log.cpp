// debug_log.cpp - the debug log.
//
// Every line is "YYYY-MM-DD HH:MM:SS.mmm" (local time), a blank and the
// text, ended by one line feed (added when the text lacks it).  Every other
// control byte of the text (below 0x20, and 0x7F) is written escaped, as
// \r, \n, \t or \xHH: texts from outside (a recipient, a file, the daemon)
// go into lines, and none of them may forge a line of its own.  Sinks get
// the escaped text too.  A line goes out in one writev under the log mutex,
// so lines from many threads never interleave; a short write to a pipe is
// carried on, not left half-done.
//
// Limits: a text is formatted into a stack buffer and, when longer, into a
// heap buffer of its exact size, so no line is cut.  Only when that heap
// buffer cannot be had is the line cut to the stack buffer, and it then says
// so at its end.
//
// The destination is standard error until debug_open_file names a file.
// The sink, when set, gets every finished line (no timestamp, no line feed)
// and is called with the log mutex held, so it sees lines in the order they
// were written.  A sink must not log: a line it writes would wait for the
// mutex its own thread holds, so such a line is dropped instead.  Failures
// to write are ignored; the log has nowhere to report them.
#include "debug_log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "mtahost.h"

namespace {

constexpr size_t kStackLine = 4096;
constexpr char kCutMark[] = " [line cut: out of memory]";

struct LogState {
    std::mutex mutex;
    int fd = STDERR_FILENO;
    bool own_fd = false;
    debug_sink_fn sink = nullptr;
    void *sink_context = nullptr;
};

// Set while this thread runs the sink.
thread_local bool t_in_sink = false;

// Never destroyed, so that lines logged from other static destructors at
// exit still find the log.
LogState &state()
{
    static LogState *instance = new LogState;
    return *instance;
}

// "YYYY-MM-DD HH:MM:SS.mmm " into `out` (at least 32 bytes); its length.
size_t format_timestamp(char *out, size_t size)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    size_t n = strftime(out, size, "%Y-%m-%d %H:%M:%S", &local);
    int more = snprintf(out + n, size - n, ".%03ld ", static_cast<long>(now.tv_nsec / 1000000));
    return more > 0 ? n + static_cast<size_t>(more) : n;
}

// Write every byte of the pieces, carrying on after short writes and
// interrupted calls.
void write_all(int fd, iovec *pieces, int count)
{
    while (count > 0) {
        ssize_t sent = writev(fd, pieces, count);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        size_t left = static_cast<size_t>(sent);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            pieces++;
            count--;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char *>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
}

// Emit one finished text (without its final line feed).
void emit_line(const char *text, size_t length, bool cut)
{
    if (t_in_sink)
        return;
    char stamp[64];
    size_t stamp_length = format_timestamp(stamp, sizeof stamp);
    char newline = '\n';
    iovec pieces[4] = {
        {stamp, stamp_length},
        {const_cast<char *>(text), length},
        {const_cast<char *>(kCutMark), cut ? sizeof kCutMark - 1 : 0},
        {&newline, 1},
    };

    LogState &s = state();
    std::lock_guard lock(s.mutex);
    write_all(s.fd, pieces, 4);
    if (s.sink != nullptr) {
        t_in_sink = true;
        s.sink(text, length, s.sink_context);
        t_in_sink = false;
    }
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// "\r", "\n", "\t" or "\xHH" for a control byte; its length.
size_t escape(unsigned char c, char *out)
{
    static const char hex[] = "0123456789abcdef";
    out[0] = '\\';
    switch (c) {
    case '\r':
        out[1] = 'r';
        return 2;
    case '\n':
        out[1] = 'n';
        return 2;
    case '\t':
        out[1] = 't';
        return 2;
    default:
        out[1] = 'x';
        out[2] = hex[c >> 4];
        out[3] = hex[c & 0x0f];
        return 4;
    }
}

// Emit a finished text with its control bytes escaped, so that a CR or LF
// from outside (a recipient, an options file, the daemon) can never start
// what looks like a line of its own.  `text` is the caller's own buffer:
// when there is no memory for the escaped copy, the bytes are blanked in
// place instead.
void emit_escaped_line(char *text, size_t length, bool cut)
{
    size_t controls = 0;
    for (size_t i = 0; i < length; i++)
        controls += is_control(static_cast<unsigned char>(text[i])) ? 1 : 0;
    if (controls == 0) {
        emit_line(text, length, cut);
        return;
    }
    char *escaped = static_cast<char *>(std::malloc(length + 3 * controls));
    if (escaped == nullptr) {
        for (size_t i = 0; i < length; i++)
            if (is_control(static_cast<unsigned char>(text[i])))
                text[i] = ' ';
        emit_line(text, length, cut);
        return;
    }
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_control(c))
            n += escape(c, escaped + n);
        else
            escaped[n++] = static_cast<char>(c);
    }
    emit_line(escaped, n, cut);
    std::free(escaped);
}

} // namespace

void debug_write_line_v(const char *format, va_list args)
{
    if (format == nullptr)
        return;
    int saved_errno = errno; // logging a failure must not change what it reports
    char stack_line[kStackLine];
    va_list again;
    va_copy(again, args);
    int needed = vsnprintf(stack_line, sizeof stack_line, format, args);
    if (needed < 0) {
        va_end(again);
        errno = saved_errno;
        return;
    }
    char *text = stack_line;
    size_t length = static_cast<size_t>(needed);
    char *heap_line = nullptr;
    bool cut = false;
    if (length >= sizeof stack_line) {
        heap_line = static_cast<char *>(std::malloc(length + 1));
        if (heap_line != nullptr) {
            vsnprintf(heap_line, length + 1, format, again);
            text = heap_line;
        } else {
            length = sizeof stack_line - 1;
            cut = true;
        }
    }
    va_end(again);
    if (!cut && length > 0 && text[length - 1] == '\n')
        length--;
    emit_escaped_line(text, length, cut);
    std::free(heap_line);
    errno = saved_errno;
}

extern "C" {

MTAHOST_API void debug_write_line(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    debug_write_line_v(format, args);
    va_end(args);
}

MTAHOST_API int debug_open_file(const char *path)
{
    int fd = STDERR_FILENO;
    if (path != nullptr) {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return errno;
    }
    LogState &s = state();
    std::lock_guard lock(s.mutex);
    if (s.own_fd)
        close(s.fd);
    s.fd = fd;
    s.own_fd = path != nullptr;
    return 0;
}

MTAHOST_API void debug_set_sink(debug_sink_fn sink, void *context)
{
    LogState &s = state();
    std::lock_guard lock(s.mutex);
    s.sink = sink;
    s.sink_context = sink != nullptr ? context : nullptr;
}

} // extern "C"
