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

#include <opencv2/core/mat.hpp>

namespace demo {

// What the reader's thread notes about a frame right after reading it, while
// the frame is still untouched and off the caller's critical path.
struct FrameNote {
    double nextPosition = 0.0;      // the source's position after the frame: the number of the next frame
    std::uint64_t fingerprint = 0;  // of the picture as read (see pictureFingerprint)
};

// Reads a video file on its own thread, a few frames ahead of the caller, so
// decoding the next frame overlaps the work on this one. Unlike a live
// source, a file waits for its reader: no frame is ever dropped and the order
// is kept. The first failed read ends the reading (nothing is read past the
// end of the file).
class FileFrameReader {
public:
    // read fills the frame and its note and returns false when no frame came;
    // it runs on the reader's thread only, until stop or destruction.
    FileFrameReader(std::function<bool(cv::Mat&, FrameNote&)> read, std::size_t capacity);
    ~FileFrameReader();
    FileFrameReader(const FileFrameReader&) = delete;
    FileFrameReader& operator=(const FileFrameReader&) = delete;

    // Waits for the next read result and hands it over with its note; false
    // once the source gave no frame, or at once when a signal came. Rethrows
    // what the read threw.
    bool next(cv::Mat& frame, FrameNote& note);
    // Stops the thread, waiting for a read in progress to return; the source
    // is then free for the caller's thread. After a signal it waits at most
    // kInterruptedGrace: a read still blocked then (a pipe whose writer
    // stalled) is left behind with the state it uses (noteAbandonedWork).
    void stop();

private:
    struct Result {
        cv::Mat frame;
        FrameNote note;
    };
    // Shared with the thread, which may outlive the reader (see stop).
    struct State {
        std::function<bool(cv::Mat&, FrameNote&)> read;
        std::size_t capacity = 1;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Result> ready;
        bool ended = false;  // the reader saw the last result it will produce
        bool stopping = false;
        bool stopped = false;  // the thread is past its last use of the state
        std::exception_ptr failure;
    };

    static void readUntilDone(State& state);

    std::shared_ptr<State> state;
    std::thread thread;  // last: starts once everything above is built
};

}  // namespace demo
