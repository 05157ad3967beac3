#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace demo {

// Ctrl-C, SIGTERM, SIGHUP and SIGPIPE end a run like the end of its source:
// the handlers only note the signal, and the frame loop stops at the start
// of its next pass, so the outputs are finalised with every frame so far.
// A second SIGINT, SIGTERM or SIGHUP ends the program at once (status
// 128 + signal, outputs as they are). No SA_RESTART: a blocked read returns.
void installInterruptionHandlers();

// The first of those signals caught, 0 when none came.
int interruptionSignal();

// The exit status of a run ended by signal: 128 + signal.
inline int interruptedExitStatus(int signal) { return 128 + signal; }

// How long, once a signal came, a read or write in progress may still take
// before the program leaves it behind (a stalled stream, a pipe nobody reads).
inline constexpr std::chrono::milliseconds kInterruptedGrace{500};

// Waits on changed until done() holds, like condition_variable::wait, but
// looks for a signal every few milliseconds. Returns false when a signal
// came and done() still did not hold grace after it was noticed.
template <class Done>
bool waitUnlessAbandoned(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Done done,
                         std::chrono::milliseconds grace = kInterruptedGrace) {
    constexpr std::chrono::milliseconds kSlice{20};
    std::chrono::steady_clock::time_point giveUp{};
    bool signalled = false;
    while (!done()) {
        if (!signalled && interruptionSignal() != 0) {
            signalled = true;
            giveUp = std::chrono::steady_clock::now() + grace;
        }
        if (signalled && std::chrono::steady_clock::now() >= giveUp) {
            return false;
        }
        changed.wait_for(lock, kSlice);
    }
    return true;
}

// A thread was left behind in a read or write that did not end after a
// signal; it may still use what the program would destroy on its way out.
void noteAbandonedWork();
// True once noteAbandonedWork was called: the program then ends with
// std::_Exit after finalising its outputs, never through destructors.
bool workAbandoned();

// Joins thread once done() holds (the caller has told it to stop); after a
// signal waits at most kInterruptedGrace, then detaches it instead (it must
// own everything it still uses) and notes abandoned work. Unlocks lock.
template <class Done>
void joinUnlessAbandoned(std::thread& thread, std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                         Done done) {
    const bool ended = waitUnlessAbandoned(lock, changed, done);
    lock.unlock();
    if (ended) {
        thread.join();
    } else {
        thread.detach();
        noteAbandonedWork();
    }
}

}  // namespace demo
