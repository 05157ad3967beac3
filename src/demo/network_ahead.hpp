#pragma once

// Runs the network on frames as soon as they are read, on worker threads of
// its own, so that several frames are in the network at once. Two frames on
// one thread each keep both cores busy with no meeting of threads between the
// network's layers; one frame on two threads pays that meeting at every layer.
// The frame loop still takes the frames, and their results, in order.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "processing/context.hpp"

namespace demo {

class NetworkAhead {
public:
    // What runs ahead for one frame: it gets a context holding the frame as
    // context_key::image and leaves the network's outputs in it. It must be
    // safe to run on `workers` threads at once.
    using Stage = std::function<void(velk::processing::Context&)>;

    NetworkAhead(int workers, Stage stage);
    // Waits for the runs in progress; the frames not taken are dropped.
    ~NetworkAhead();
    NetworkAhead(const NetworkAhead&) = delete;
    NetworkAhead& operator=(const NetworkAhead&) = delete;

    // Queues frame (the pixels are shared, not copied: nobody may change them
    // until take has returned its result). Frames are taken in the order started.
    void start(const cv::Mat& frame);
    // When frame is the oldest started and not yet taken: waits for its run,
    // moves its context into context and returns true, or throws what the
    // stage threw. False when frame was not started here.
    bool take(const cv::Mat& frame, velk::processing::Context& context);
    // Drops every frame not taken, after the runs in progress end.
    void clear();

private:
    struct Job {
        cv::Mat frame;
        velk::processing::Context context;
        std::exception_ptr error;
        bool done = false;
    };

    void work();

    Stage stage;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> order;    // started and not taken, oldest first
    std::deque<std::shared_ptr<Job>> waiting;  // started and not yet running
    int running = 0;
    bool stopping = false;
    std::vector<std::thread> threads;  // last: they use the members above
};

}  // namespace demo
