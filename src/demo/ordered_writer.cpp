/*
 * A bounded queue links callers to a single writing thread: add() puts a write in, runWrites()
 * takes it out and runs it unlocked, and finish() waits for the queue to drain. A failure travels
 * back through the shared exception pointer, which add() and finish() check under the mutex.
 */
#include "demo/ordered_writer.hpp"

#include <utility>

namespace demo {

// Zero becomes 1, since add() could never find room in a queue of size 0.
OrderedWriter::OrderedWriter(std::size_t capacity)
    : capacity(capacity > 0 ? capacity : 1), thread([this] { runWrites(); }) {}

OrderedWriter::~OrderedWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

void OrderedWriter::runWrites() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        changed.wait(lock, [this] { return !waiting.empty() || stopping; });
        if (waiting.empty()) {
            return;  // stopping, and every write given is done
        }
        std::function<void()> write = std::move(waiting.front());
        waiting.pop_front();
        // Set under the same lock as the removal, so finish() can't take an empty queue for
        // finished work.
        busy = true;
        const bool skip = static_cast<bool>(failure);
        lock.unlock();
        changed.notify_all();  // a place in the queue is free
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
        busy = false;
        if (caught && !failure) {
            failure = caught;
        }
        changed.notify_all();
    }
}

void OrderedWriter::throwFailure() {
    // The failure is not cleared, so later calls throw it again.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void OrderedWriter::add(std::function<void()> write) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return waiting.size() < capacity || failure; });
    throwFailure();
    waiting.push_back(std::move(write));
    changed.notify_all();
}

void OrderedWriter::finish() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return (waiting.empty() && !busy) || failure; });
    throwFailure();
}

}  // namespace demo
