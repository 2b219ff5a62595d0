#include "desktop/stop_signals.hpp"

#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "core/job_state.hpp"
#include "core/log.hpp"

namespace klipsor {
namespace {
sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    return set;
}
} // namespace

void handle_stop_signals() {
    // Blocked everywhere and taken by sigwait on one thread: the shutdown routine then runs as
    // ordinary code, not inside a signal handler. Children start with an empty mask.
    sigset_t const set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        logline("получен сигнал " + std::to_string(sig) + " — завершение работы");
        graceful_shutdown();
        std::_Exit(0);
    }).detach();
}
} // namespace klipsor
