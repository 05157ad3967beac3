#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <opencv2/core/mat.hpp>

#include "demo/input/frame_source.hpp"

namespace demo {

// Reconnect attempts of a stream per outage when --reconnect is not given.
constexpr int kDefaultReconnectAttempts = 4;

// The wait before reconnect attempt n (1, 2, ...): 1, 2, 4, 8 s, doubling up
// to 30 s.
std::chrono::milliseconds reconnectDelay(int attempt);

// Reopens a network stream that stopped delivering frames, so a run outlives
// a restarted server or a dropped connection. Each outage gets up to
// `attempts` tries, each after its reconnectDelay and announced on one line
// "pose_demo: SOURCE: reconnect attempt n of N in D s".
class StreamReconnect {
public:
    // Reopens the stream into the provider; false when it cannot be opened.
    using Open = std::function<bool(ImageProvider&)>;
    // Waits for the given time; false when a signal asked the program to stop.
    using Wait = std::function<bool(std::chrono::milliseconds)>;

    StreamReconnect(const FrameSource& source, int attempts, std::ostream& report, Open open, Wait wait);

    // The stream opened as the run began, waiting in slices so a signal ends the wait.
    static StreamReconnect forSource(const FrameSource& source, int attempts, std::ostream& report);

    // Called when the stream gave no frame after framesRead frames: reports
    // the stop, then tries to reopen it. True with the first new frame in
    // frame; false when every attempt failed or a signal came.
    bool reopen(ImageProvider& provider, std::int64_t framesRead, cv::Mat& frame);

private:
    FrameSource source;
    int attempts;
    std::ostream& report;
    Open open;
    Wait wait;
};

}  // namespace demo
