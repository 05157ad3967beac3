#include "demo/cancellation/interruption.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <initializer_list>

#include "demo/report/library_logging.hpp"

namespace demo {
namespace {

volatile std::sig_atomic_t caught = 0;

void onSignal(int signal) {
    // A broken pipe repeats with every write after it; only a second request
    // to stop ends the program at once.
    if (caught != 0 && signal != SIGPIPE) {
        static const char message[] = "pose_demo: interrupted\n";
        const ssize_t ignored = ::write(programStandardError(), message, sizeof message - 1);
        (void)ignored;
        ::_exit(interruptedExitStatus(signal));
    }
    if (caught == 0) {
        caught = signal;
    }
}

}  // namespace

void installInterruptionHandlers() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        ::sigaction(signal, &action, nullptr);
    }
}

int interruptionSignal() { return caught; }

namespace {
std::atomic<bool> abandoned{false};
}  // namespace

void noteAbandonedWork() { abandoned = true; }

bool workAbandoned() { return abandoned; }

}  // namespace demo
