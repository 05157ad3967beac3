/*
 * Reopens a stopped stream in a bounded number of attempts, with a growing delay before each.
 * Opening and waiting are callables given to the constructor; forSource supplies the real ones.
 * The attempt number is local to reopen, so a later stop begins again at the shortest delay.
 */
#include "demo/input/stream_reconnect.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "demo/cancellation/interruption.hpp"
#include "demo/input/source_end.hpp"
#include "demo/report/program_messages.hpp"

namespace demo {

namespace {

constexpr std::chrono::milliseconds kFirstDelay{1000};
constexpr std::chrono::milliseconds kLongestDelay{30000};
// A signal ends a wait within this time.
constexpr std::chrono::milliseconds kWaitSlice{50};

// Sleeps in short slices because the signal is polled between them; true once the whole time has
// passed, false when a signal came first.
bool waitUnlessInterrupted(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (interruptionSignal() == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return true;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kWaitSlice, end - now));
    }
    return false;
}

}  // namespace

// Attempts 1 to 6 wait 1, 2, 4, 8, 16 and 30 s: the sixth doubles to 32 and is capped. The loop
// stops at the cap, so a large attempt number cannot overflow the delay.
std::chrono::milliseconds reconnectDelay(int attempt) {
    std::chrono::milliseconds delay = kFirstDelay;
    for (int i = 1; i < attempt && delay < kLongestDelay; ++i) {
        delay *= 2;
    }
    return std::min(delay, kLongestDelay);
}

StreamReconnect::StreamReconnect(const FrameSource& source, int attempts, std::ostream& report, Open open, Wait wait)
    : source(source), attempts(attempts), report(report), open(std::move(open)), wait(std::move(wait)) {}

StreamReconnect StreamReconnect::forSource(const FrameSource& source, int attempts, std::ostream& report) {
    return StreamReconnect(
        source, attempts, report,
        [source](ImageProvider& provider) {
            // reopen expects false for a failed attempt, so the std::runtime_error of openSource
            // must not escape; other exceptions pass through.
            try {
                openSource(provider, source);
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        waitUnlessInterrupted);
}

bool StreamReconnect::reopen(ImageProvider& provider, std::int64_t framesRead, cv::Mat& frame) {
    if (interruptionSignal() != 0) {
        return false;  // the stream stopped because the run is ending
    }
    reportWarning(streamStoppedWarning(source, framesRead), report);
    for (int attempt = 1; attempt <= attempts && interruptionSignal() == 0; ++attempt) {
        const std::chrono::milliseconds delay = reconnectDelay(attempt);
        reportLine(describeSource(source) + ": reconnect attempt " + std::to_string(attempt) + " of " +
                       std::to_string(attempts) + " in " + std::to_string(delay.count() / 1000) + " s",
                   report);
        // The dead connection goes first: a server may take one client at a time.
        provider.capture.release();
        if (!wait(delay)) {
            return false;
        }
        // A stream that opens but gives no first frame is a failed attempt too. The frame read
        // here is the caller's next one, so it must not be discarded.
        if (open(provider) && readFrame(provider, frame)) {
            reportLine(describeSource(source) + ": reconnected, frames continue", report);
            return true;
        }
    }
    return false;
}

}  // namespace demo
