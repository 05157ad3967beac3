#include "demo/output/ordered_writer.hpp"

#include <chrono>
#include <utility>

#include "demo/cancellation/interruption.hpp"

namespace demo {

OrderedWriter::OrderedWriter(std::size_t capacity) : state(std::make_shared<State>()) {
    state->capacity = capacity > 0 ? capacity : 1;
    thread = std::thread([state = state] {
        runWrites(*state);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopped = true;
        state->changed.notify_all();
    });
}

OrderedWriter::~OrderedWriter() {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->stopping = true;
    state->changed.notify_all();
    if (!leftBehind && waitFor(lock, [this] { return state->stopped; })) {
        lock.unlock();
        thread.join();
        return;
    }
    lock.unlock();
    thread.detach();  // the thread holds the state; the program ends soon
}

template <class Done>
bool OrderedWriter::waitFor(std::unique_lock<std::mutex>& lock, Done done) {
    constexpr std::chrono::milliseconds kSlice{20};
    std::uint64_t seen = state->ended;
    auto progressed = std::chrono::steady_clock::now();
    while (!leftBehind && !done()) {
        const auto now = std::chrono::steady_clock::now();
        if (state->ended != seen) {
            seen = state->ended;
            progressed = now;
        }
        // A slow disk still ends writes; only one that ends none for the grace is stuck.
        if (interruptionSignal() != 0 && now - progressed >= kInterruptedGrace) {
            leftBehind = true;
            state->waiting.clear();  // nothing more is written once one write was left behind
            noteAbandonedWork();
            break;
        }
        state->changed.wait_for(lock, kSlice);
    }
    return !leftBehind;
}

void OrderedWriter::runWrites(State& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (true) {
        state.changed.wait(lock, [&state] { return !state.waiting.empty() || state.stopping; });
        if (state.waiting.empty()) {
            return;  // stopping, and every write given is done
        }
        std::function<void()> write = std::move(state.waiting.front());
        state.waiting.pop_front();
        state.busy = true;
        const bool skip = static_cast<bool>(state.failure);
        lock.unlock();
        state.changed.notify_all();  // a place in the queue is free
        std::exception_ptr caught;
        if (!skip) {
            try {
                write();
            } catch (...) {
                caught = std::current_exception();
            }
        }
        write = nullptr;  // releases the frame it held before the caller is told
        lock.lock();
        state.busy = false;
        ++state.ended;
        if (caught && !state.failure) {
            state.failure = caught;
        }
        state.changed.notify_all();
    }
}

void OrderedWriter::throwFailure() {
    if (state->failure) {
        std::rethrow_exception(state->failure);
    }
}

void OrderedWriter::add(std::function<void()> write) {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!waitFor(lock, [this] { return state->waiting.size() < state->capacity || state->failure; })) {
        return;  // dropped: the run is ending by signal
    }
    throwFailure();
    state->waiting.push_back(std::move(write));
    state->changed.notify_all();
}

void OrderedWriter::finish() {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!waitFor(lock, [this] { return (state->waiting.empty() && !state->busy) || state->failure; })) {
        return;
    }
    throwFailure();
}

}  // namespace demo
