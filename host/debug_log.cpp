// debug_log.cpp - the debug log.
//
// Every line is "YYYY-MM-DD HH:MM:SS.mmm" (local time), a blank and the
// text, ended by one line feed (added when the text lacks it).  A line goes
// out in one writev under the log mutex, so lines from many threads never
// interleave; a short write to a pipe is carried on, not left half-done.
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
    const char *text = stack_line;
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
    emit_line(text, length, cut);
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
