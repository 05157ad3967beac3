/*
 * Jobs travel through a deque of slots in one shared State, guarded by a single mutex and a single
 * condition variable. A source thread fills the slots, or feeds the next stage's State directly;
 * in a work stage, giving adds a slot, a worker marks it started and then done, and taking removes
 * it from the front. Arrival order therefore survives even when several workers finish out of
 * order. Produce and work run with the mutex released, so callers can give, take or stop
 * meanwhile.
 */
#include "demo/pipeline/stage_runner.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "demo/cancellation/interruption.hpp"

namespace demo {

namespace {

// A job that holds no frame, or an error, is the last of a stage that keeps every job.
bool endsTheStage(const FrameJob& job) { return !job.read; }

}  // namespace

std::unique_ptr<StageRunner> StageRunner::source(Produce produce, Settings settings) {
    std::unique_ptr<StageRunner> runner(new StageRunner());
    runner->state = std::make_shared<State>();
    runner->state->produce = std::move(produce);
    runner->state->settings = settings;
    // Sharing the next stage's state, not its runner, keeps it valid for a source thread that
    // outlives that runner.
    if (settings.next) {
        runner->state->next = settings.next->state;
    }
    // One thread only: produce runs outside the lock, and a second reader would call it
    // concurrently and could deliver frames out of order.
    runner->startThreads(1, readJobs);
    return runner;
}

std::unique_ptr<StageRunner> StageRunner::stage(Work work, Settings settings) {
    std::unique_ptr<StageRunner> runner(new StageRunner());
    runner->state = std::make_shared<State>();
    runner->state->work = std::move(work);
    runner->state->settings = settings;
    runner->startThreads(std::max(1, settings.threads), workJobs);
    return runner;
}

void StageRunner::startThreads(int count, void (*body)(State&)) {
    // With a limit of 0 the test for room could never hold, and every give would wait in vain.
    state->settings.limit = std::max<std::size_t>(1, state->settings.limit);
    // Set before any thread starts, because each one counts itself down when it leaves and stop
    // waits for 0.
    state->threadsLeft = count;
    for (int i = 0; i < count; ++i) {
        // The copied shared_ptr keeps the state alive for a thread that is later detached.
        threads.emplace_back([state = state, body] {
            std::exception_ptr failed;
            try {
                body(*state);
            } catch (...) {
                failed = std::current_exception();  // the stage's own bookkeeping, such as a job it could not allocate
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            if (failed) {
                // The first failure wins. Marking the stage ended lets take hand out the finished
                // jobs in front and then throw it, instead of waiting for more.
                state->failure = state->failure ? state->failure : failed;
                state->ended = true;
            }
            --state->threadsLeft;
            state->changed.notify_all();
        });
    }
}

StageRunner::~StageRunner() { stop(); }

// The lock must be held on entry and is held again on return. The done condition is tested before
// the signal, so a result that is already there is still delivered after a signal. The wait is cut
// into slices because a signal does not notify the condition variable; it is only noticed by
// looking.
template <class Done>
bool StageRunner::waitFor(State& state, std::unique_lock<std::mutex>& lock, Done done, bool atOnce) {
    constexpr std::chrono::milliseconds kSlice{20};
    std::uint64_t seen = state.progress;
    bool signalled = false;
    auto progressed = std::chrono::steady_clock::now();
    while (!state.abandoned && !done()) {
        const auto now = std::chrono::steady_clock::now();
        if (!signalled && interruptionSignal() != 0) {
            if (atOnce) {
                return false;
            }
            signalled = true;
            progressed = now;  // the grace counts from the signal at the earliest
        }
        // Each finished job restarts the grace: with work ending at 1 s and 2 s after the signal,
        // the grace runs from about 2 s.
        if (state.progress != seen) {
            seen = state.progress;
            progressed = now;
        }
        // A slow disk or network still ends jobs; only threads that end none for the grace are stuck.
        if (signalled && now - progressed >= kInterruptedGrace) {
            abandon(state);
            break;
        }
        state.changed.wait_for(lock, kSlice);
    }
    return !state.abandoned;
}

// Called with the lock held. Started slots stay, since their threads look them up again when the
// work ends; the notification lets idle workers see the flag and leave.
void StageRunner::abandon(State& state) {
    state.abandoned = true;
    // Nothing more starts once a thread was left behind.
    state.slots.erase(
        std::remove_if(state.slots.begin(), state.slots.end(), [](const Slot& slot) { return !slot.started; }),
        state.slots.end());
    noteAbandonedWork();
    state.changed.notify_all();
}

void StageRunner::readJobs(State& state) {
    const bool newest = state.settings.keep == Keep::Newest;
    State* const next = state.next.get();
    std::unique_lock<std::mutex> lock(state.mutex);
    while (true) {
        // A source with a next stage waits for room in giveTo instead, by that stage's limit, and
        // a live source never waits for room.
        if (!next && !newest) {
            state.changed.wait(lock, [&state] { return state.slots.size() < state.settings.limit || state.stopping; });
        }
        if (state.stopping || state.abandoned) {
            return;
        }
        auto job = std::make_shared<FrameJob>();  // fresh buffers: the frames handed on may still be in use
        // A number is used up even when the frame is dropped later, which is why take accepts gaps
        // from a live source.
        job->sequence = state.nextSequence++;
        lock.unlock();
        try {
            job->read = state.produce(*job);
        } catch (...) {
            job->read = false;
            job->error = std::current_exception();
        }
        lock.lock();
        ++state.progress;
        state.changed.notify_all();
        if (state.stopping || state.abandoned) {
            return;
        }
        // Decided before the job is handed on: afterwards the pointer may be moved from, or
        // another thread may be working on the job.
        const bool last = !newest && endsTheStage(*job);
        if (next) {
            // Released because giveTo locks the next stage's mutex and may wait long; holding both
            // would block stop on this source.
            lock.unlock();
            bool given = false;
            try {
                // A throw counts as not given and ends the source. A failure of the next stage
                // stays stored in its state, to be thrown to that stage's own callers.
                given = giveTo(*next, job);
            } catch (...) {}
            lock.lock();
            if (!given) {
                return;
            }
        } else if (newest) {
            // At most one frame waits here. If frame 4 is still untaken when 5 arrives, 4 is
            // counted as dropped and the next take gets 5.
            if (!state.slots.empty()) {
                ++state.droppedFrames;  // only a frame can be waiting here: a failure is waited for below
                state.slots.clear();
            }
            const bool failed = !job->read;
            // A source has no work left to do on a job, so the slot enters as started and done:
            // take may have it at once and stop does not discard it.
            state.slots.push_back({std::move(job), true, true});
            state.changed.notify_all();
            if (failed) {
                state.changed.wait(lock, [&state] { return state.slots.empty() || state.stopping; });
            }
        } else {
            state.slots.push_back({std::move(job), true, true});
        }
        if (last) {
            state.ended = true;
        }
        state.changed.notify_all();
        if (last) {
            return;
        }
    }
}

void StageRunner::workJobs(State& state) {
    const bool taken = state.settings.taken;
    std::unique_lock<std::mutex> lock(state.mutex);
    while (true) {
        const auto waiting = [&state] {
            return std::find_if(state.slots.begin(), state.slots.end(), [](const Slot& slot) { return !slot.started; });
        };
        state.changed.wait(lock, [&] { return state.stopping || state.abandoned || waiting() != state.slots.end(); });
        auto slot = waiting();
        // Stopping ends a stage taken now (its waiting jobs were dropped), one not taken once all are done.
        if (state.abandoned || slot == state.slots.end()) {
            return;
        }
        // Marked under the lock, so no other worker picks the same job.
        slot->started = true;
        // The job pointer is kept rather than the iterator, which other threads may invalidate by
        // changing the deque while the lock is released.
        Job job = slot->job;
        const bool skip = !job->read || job->error || (!taken && state.failure);
        lock.unlock();
        std::exception_ptr caught;
        if (!skip) {
            try {
                state.work(*job);
            } catch (...) {
                caught = std::current_exception();
            }
        }
        lock.lock();
        ++state.progress;
        if (caught) {
            // In a taken stage the error travels with its job and surfaces in order at take;
            // otherwise nobody takes the job, so the state keeps the first one.
            if (taken) {
                job->error = caught;
            } else if (!state.failure) {
                state.failure = caught;
            }
        }
        const auto mine = std::find_if(state.slots.begin(), state.slots.end(),
                                       [&job](const Slot& inside) { return inside.job == job; });
        if (mine != state.slots.end()) {
            if (taken) {
                // If job 1 finishes before job 0, it waits here as done until take has removed job
                // 0 from the front.
                mine->done = true;
            } else {
                state.slots.erase(mine);  // releases the frame it held before the caller is told
            }
        }
        // The worker's own reference goes before the lock does, so a caller woken by finish does
        // not find the frame still held here.
        job.reset();
        state.changed.notify_all();
    }
}

bool StageRunner::give(Job job) { return giveTo(*state, std::move(job)); }

bool StageRunner::giveTo(State& state, Job job) {
    std::unique_lock<std::mutex> lock(state.mutex);
    const bool room = waitFor(
        state, lock, [&state] { return state.slots.size() < state.settings.limit || state.failure || state.stopping; },
        false);
    // Stopping is tested before the failure, so a give during shutdown returns false rather than
    // throwing.
    if (!room || state.stopping) {
        return false;
    }
    if (state.failure) {
        std::rethrow_exception(state.failure);
    }
    const bool last = state.settings.keep == Keep::Every && endsTheStage(*job);
    state.slots.push_back({std::move(job)});
    state.ended = state.ended || last;
    state.changed.notify_all();
    return true;
}

StageRunner::Job StageRunner::take() {
    std::unique_lock<std::mutex> lock(state->mutex);
    const auto ready = [this] {
        return (!state->slots.empty() && state->slots.front().done) || (state->slots.empty() && state->ended) ||
               state->stopping;
    };
    if (!waitFor(*state, lock, ready, true) || state->slots.empty() || !state->slots.front().done) {
        // Swapped out as it is thrown, so this failure comes once and a further take returns
        // nullptr.
        if (state->slots.empty() && state->failure) {
            std::rethrow_exception(std::exchange(state->failure, nullptr));
        }
        return nullptr;
    }
    Job job = std::move(state->slots.front().job);
    state->slots.pop_front();
    // The last taken number starts at -1, so an ordered stage must begin with 0. After 3, it
    // accepts only 4, while a live source may go on with 6.
    const bool inTurn =
        state->settings.keep == Keep::Newest ? job->sequence > state->lastTaken : job->sequence == state->lastTaken + 1;
    if (!inTurn) {
        throw std::logic_error("frame " + std::to_string(job->sequence) + " came where frame " +
                               std::to_string(state->lastTaken + 1) + " was due");
    }
    state->lastTaken = job->sequence;
    lock.unlock();
    state->changed.notify_all();
    // Thrown only after the slot is freed and the number recorded, so the caller can go on with
    // the next job in turn.
    if (job->error) {
        std::rethrow_exception(job->error);
    }
    return job;
}

// Meant for a stage whose jobs leave by themselves, as otherwise only take empties the slots. It
// returns quietly when the stage was abandoned, and a stored failure is not cleared, so it is
// thrown again on a later call.
void StageRunner::finish() {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!waitFor(
            *state, lock, [this] { return state->slots.empty() || state->failure; }, false)) {
        return;
    }
    if (state->failure) {
        std::rethrow_exception(state->failure);
    }
}

void StageRunner::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (threads.empty()) {
        return;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    state->stopping = true;
    if (state->settings.taken) {
        state->slots.erase(
            std::remove_if(state->slots.begin(), state->slots.end(), [](const Slot& slot) { return !slot.started; }),
            state->slots.end());
    }
    state->changed.notify_all();
    const bool ended = waitFor(
        *state, lock, [this] { return state->threadsLeft == 0; }, false);
    lock.unlock();
    for (std::thread& thread : threads) {
        // Once the count is 0 each thread is past its body, so joining is brief; a stuck thread
        // would block the join.
        if (ended) {
            thread.join();
        } else {
            thread.detach();  // it holds the state; the program ends soon
        }
    }
    threads.clear();
}

bool StageRunner::abandoned() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->abandoned;
}

std::int64_t StageRunner::dropped() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->droppedFrames;
}

}  // namespace demo
