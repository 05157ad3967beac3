#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace demo {

// Runs writes on its own thread, one after another in the order given, with
// at most `capacity` waiting: a slow disk or encoder holds the caller back
// instead of piling up frames. The first failure is kept and thrown to the
// caller at its next add() or at finish(); later writes are skipped.
class OrderedWriter {
public:
    explicit OrderedWriter(std::size_t capacity);
    // Finishes the writes already given, ignoring their failures.
    ~OrderedWriter();
    OrderedWriter(const OrderedWriter&) = delete;
    OrderedWriter& operator=(const OrderedWriter&) = delete;

    // Waits while the queue is full; throws the failure of an earlier write.
    void add(std::function<void()> write);
    // Waits until every write given is done; throws the first failure.
    void finish();

private:
    void runWrites();
    void throwFailure();

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> waiting;
    bool busy = false;
    bool stopping = false;
    std::exception_ptr failure;
    std::thread thread;  // last: starts once everything above is built
};

}  // namespace demo
