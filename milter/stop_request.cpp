// stop_request.cpp - a self-pipe that the signal handler and the loop's
// thread write to, and the main thread reads.
#include "stop_request.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace bmimilter {
namespace {

constexpr char kStopByte = 's';
constexpr char kReloadByte = 'h';
constexpr char kLoopByte = 'l';
constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};

int g_write_end = -1;

void on_stop_signal(int signal_number)
{
    const int saved = errno;
    const char byte = signal_number == SIGHUP ? kReloadByte : kStopByte;
    // Nonblocking: a burst of signals can never stall the handler.
    [[maybe_unused]] ssize_t written = write(g_write_end, &byte, 1);
    errno = saved;
}

sigset_t stop_signal_set()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal_number : kStopSignals)
        sigaddset(&signals, signal_number);
    return signals;
}

} // namespace

bool holds_every_stop_signal(const sigset_t *set)
{
    for (int signal_number : kStopSignals)
        if (sigismember(set, signal_number) != 1)
            return false;
    return true;
}

std::thread start_without_stop_signals(std::function<void()> work)
{
    const sigset_t signals = stop_signal_set();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &signals, &before);
    std::thread thread(std::move(work));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

StopRequest::StopRequest()
{
    if (pipe2(pipe_, O_CLOEXEC) != 0) {
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
    g_write_end = pipe_[1];
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : kStopSignals)
        sigaction(signal_number, &action, nullptr);
    const sigset_t signals = stop_signal_set();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

StopRequest::~StopRequest()
{
    // The handlers stay (a late signal must not end the process by
    // default) but write nowhere.
    g_write_end = -1;
    for (int &fd : pipe_)
        if (fd >= 0)
            close(fd);
}

MainEvent StopRequest::wait()
{
    for (;;) {
        // A bounded wait, tried again: under ThreadSanitizer a handler runs
        // only when its thread next enters a call the sanitizer watches.
        pollfd readable = {pipe_[0], POLLIN, 0};
        if (poll(&readable, 1, 1000) <= 0)
            continue; // the second passed, or a signal came

        char byte = 0;
        ssize_t got = read(pipe_[0], &byte, 1);
        if (got == 1)
            return byte == kLoopByte     ? MainEvent::loop_stopped
                   : byte == kReloadByte ? MainEvent::reload
                                         : MainEvent::stop;
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // The pipe cannot fail while both ends are open; treat it as the
        // loop gone so that the caller still stops in order.
        return MainEvent::loop_stopped;
    }
}

namespace {

std::mutex g_release_mutex;
std::condition_variable g_released_signal;
bool g_released = false;

} // namespace

int hold_libmilter_signal_thread()
{
    std::unique_lock<std::mutex> lock(g_release_mutex);
    g_released_signal.wait(lock, [] { return g_released; });
    return SIGTERM;
}

void release_libmilter_stop()
{
    std::lock_guard<std::mutex> lock(g_release_mutex);
    g_released = true;
    g_released_signal.notify_all();
}

void StopRequest::loop_returned() { [[maybe_unused]] ssize_t written = write(pipe_[1], &kLoopByte, 1); }

} // namespace bmimilter
