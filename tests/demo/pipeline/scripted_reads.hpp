#pragma once

#include <condition_variable>
#include <mutex>

#include <opencv2/core.hpp>

namespace reader_test {

// Reads under a test's control: each read gets its number n (from 1), and a
// read past `allowed` blocks until more are allowed or the gate is closed.
class ReadGate {
public:
    explicit ReadGate(int allowed) : allowed(allowed) {}

    // Counts a read and waits for its turn; returns its number, or 0 once closed.
    int enter() {
        std::unique_lock<std::mutex> lock(mutex);
        const int number = ++calls;
        changed.notify_all();
        changed.wait(lock, [&] { return number <= allowed || closed; });
        return closed ? 0 : number;
    }
    void allow(int reads) {
        std::lock_guard<std::mutex> lock(mutex);
        allowed = reads;
        changed.notify_all();
    }
    int started() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    // Returns once read number n started: every read before it was handed over.
    void waitForCall(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return calls >= n; });
    }
    // Unblocks a read left waiting, so a reader can stop.
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int allowed;
    bool closed = false;
};

// Frame n of a scripted source: a 1x1 picture holding n.
inline cv::Mat numberedFrame(int n) { return cv::Mat(1, 1, CV_32S, cv::Scalar(n)); }
inline int frameNumber(const cv::Mat& frame) { return frame.at<int>(0, 0); }

}  // namespace reader_test
