#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace demo {

// Runs writes on its own thread, one after another in the order given, with
// at most `capacity` waiting: a slow disk or encoder holds the caller back
// instead of piling up frames. The first failure is kept and thrown to the
// caller at its next add() or at finish(); later writes are skipped.
// After a signal the writer waits for writes as long as they keep ending,
// but when none ended for kInterruptedGrace (a pipe nobody reads) it leaves
// the write in progress behind (noteAbandonedWork), drops every later one,
// and abandoned() is true.
class OrderedWriter {
public:
    explicit OrderedWriter(std::size_t capacity);
    // Finishes the writes already given, ignoring their failures; a write
    // left behind keeps running on the detached thread.
    ~OrderedWriter();
    OrderedWriter(const OrderedWriter&) = delete;
    OrderedWriter& operator=(const OrderedWriter&) = delete;

    // Waits while the queue is full; throws the failure of an earlier write.
    void add(std::function<void()> write);
    // Waits until every write given is done; throws the first failure.
    void finish();
    // A write was left behind: what it writes into must outlive the program.
    bool abandoned() const { return leftBehind; }

private:
    // Shared with the thread, which may outlive the writer.
    struct State {
        std::size_t capacity = 1;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> waiting;
        bool busy = false;
        bool stopping = false;
        bool stopped = false;     // the thread is past its last use of the state
        std::uint64_t ended = 0;  // writes ended so far: the sign of progress
        std::exception_ptr failure;
    };

    static void runWrites(State& state);
    void throwFailure();
    // Waits under lock until done(); false (and the writer abandoned) when a
    // signal came and it did not hold in time.
    template <class Done>
    bool waitFor(std::unique_lock<std::mutex>& lock, Done done);

    std::shared_ptr<State> state;
    bool leftBehind = false;
    std::thread thread;  // last: starts once everything above is built
};

}  // namespace demo
