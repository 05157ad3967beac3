/*
 * Runs a read callback on a worker thread and queues its results, at most capacity of them, for a
 * consumer calling next. One mutex guards the queue and the flags; one condition variable serves
 * both sides, the worker waiting for room and next for a result, the end or a stop.
 */
#include "demo/file_frame_reader.hpp"

#include <utility>

namespace demo {

// A capacity of 0 becomes 1; with 0 the worker would wait for room until stopped.
FileFrameReader::FileFrameReader(std::function<bool(cv::Mat&, FrameNote&)> read, std::size_t capacity)
    : read(std::move(read)), capacity(capacity < 1 ? 1 : capacity), thread([this] { readUntilDone(); }) {}

FileFrameReader::~FileFrameReader() { stop(); }

void FileFrameReader::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void FileFrameReader::readUntilDone() {
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return ready.size() < capacity || stopping; });
            if (stopping) {
                return;
            }
        }
        Result result;  // a fresh buffer: the frames handed over may still be in use
        bool ok = false;
        std::exception_ptr thrown;
        try {
            // Runs without the lock, so next can take queued frames during a slow read.
            ok = read(result.frame, result.note);
        } catch (...) {
            thrown = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (thrown) {
                failure = thrown;
                ended = true;
            } else if (ok) {
                ready.push_back(std::move(result));
            } else {
                ended = true;
            }
        }
        changed.notify_all();
        if (!ok) {
            return;
        }
    }
}

bool FileFrameReader::next(cv::Mat& frame, FrameNote& note) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !ready.empty() || ended || stopping; });
    // Frames already queued are handed over before the end or a failure is reported.
    if (ready.empty()) {
        frame.release();
        if (failure) {
            // Clearing failure makes it throw once; later calls return false.
            std::rethrow_exception(std::exchange(failure, nullptr));
        }
        return false;
    }
    frame = std::move(ready.front().frame);
    note = ready.front().note;
    ready.pop_front();
    lock.unlock();
    changed.notify_all();
    return true;
}

}  // namespace demo
