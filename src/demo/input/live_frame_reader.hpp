#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <opencv2/core/mat.hpp>

#include "demo/input/frame_source.hpp"

namespace demo {

// A camera or a network stream: it goes on delivering whether or not the
// program keeps up. Video files and still pictures wait for the reader.
bool isLiveSource(const FrameSource& source);

// Reads a live source on its own thread and keeps only the newest frame, so a
// slow pass is followed by the frame of now, not by a backlog of stale ones.
// A frame replaced before anyone took it counts as dropped. A failed read is
// never replaced: the reader waits until it was taken, so the caller sees
// every failure in order (and can count failures in a row).
class LiveFrameReader {
public:
    // read fills its argument with the next frame and returns false when none
    // came; it runs on the reader's thread only, until destruction.
    explicit LiveFrameReader(std::function<bool(cv::Mat&)> read);
    // Stops the thread; waits for a read in progress to return, but after a
    // signal at most kInterruptedGrace: a read still blocked then (a stalled
    // stream) is left behind with the state it uses (noteAbandonedWork).
    ~LiveFrameReader();
    LiveFrameReader(const LiveFrameReader&) = delete;
    LiveFrameReader& operator=(const LiveFrameReader&) = delete;

    // Waits for a read result not taken before and hands it over: the newest
    // frame and true, or an empty frame and false. A signal ends the wait at
    // once with false.
    bool next(cv::Mat& frame);
    std::int64_t dropped() const;

private:
    // Shared with the thread, which may outlive the reader (see above).
    struct State {
        std::function<bool(cv::Mat&)> read;
        std::mutex mutex;
        std::condition_variable changed;
        cv::Mat newest;
        bool pending = false;  // a result nobody took yet
        bool pendingOk = false;
        bool stopping = false;
        bool stopped = false;  // the thread is past its last use of the state
        std::int64_t droppedFrames = 0;
    };

    static void readUntilStopped(State& state);

    std::shared_ptr<State> state;
    std::thread thread;  // last: starts once everything above is built
};

}  // namespace demo
