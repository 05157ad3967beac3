#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include <opencv2/core/mat.hpp>

namespace demo {

// Reads a video file on its own thread, a few frames ahead of the caller, so
// decoding the next frame overlaps the work on this one. Unlike a live
// source, a file waits for its reader: no frame is ever dropped and the order
// is kept. The first failed read ends the reading (nothing is read past the
// end of the file).
class FileFrameReader {
public:
    // read fills the frame and the source's position after it (the number of
    // the next frame) and returns false when no frame came; it runs on the
    // reader's thread only, until stop or destruction.
    FileFrameReader(std::function<bool(cv::Mat&, double&)> read, std::size_t capacity);
    ~FileFrameReader();
    FileFrameReader(const FileFrameReader&) = delete;
    FileFrameReader& operator=(const FileFrameReader&) = delete;

    // Waits for the next read result and hands it over with its position;
    // false once the source gave no frame. Rethrows what the read threw.
    bool next(cv::Mat& frame, double& position);
    // Stops the thread, waiting for a read in progress to return; the source
    // is then free for the caller's thread.
    void stop();

private:
    struct Result {
        cv::Mat frame;
        double position = 0.0;
    };

    void readUntilDone();

    std::function<bool(cv::Mat&, double&)> read;
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Result> ready;
    bool ended = false;  // the reader saw the last result it will produce
    bool stopping = false;
    std::exception_ptr failure;
    std::thread thread;  // last: starts once everything above is built
};

}  // namespace demo
