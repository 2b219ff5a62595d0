#include "desktop/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/job_state.hpp"
#include "core/log.hpp"
#include "server/refusal_log.hpp"

namespace klipsor {
namespace {
int WAKE_WRITE = -1;  // the handler's end of the pipe that wakes the shutdown thread

// Only async-signal-safe work here: the signal's number goes down the pipe.
extern "C" void on_stop_signal(int sig) {
    int const saved = errno;
    unsigned char const byte = static_cast<unsigned char>(sig);
    ssize_t const n = ::write(WAKE_WRITE, &byte, 1);
    (void)n;
    errno = saved;
}
} // namespace

void handle_stop_signals() {
    // A handler, not a blocked mask and sigwait: libraries we load start threads of their own
    // with every signal open, and any of them may be the one the signal lands on.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("не удалось создать канал для сигналов");
    WAKE_WRITE = fds[1];
    int const wake_read = fds[0];
    std::thread([wake_read] {
        unsigned char sig = 0;
        ssize_t n;
        do n = ::read(wake_read, &sig, 1);
        while (n != 1);
        logline("получен сигнал " + std::to_string(sig) + " — завершение работы");
        log_refusal_summary();
        graceful_shutdown();
        std::_Exit(0);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}
} // namespace klipsor
