/*
 * Keeps a single slot between a reading thread and the caller. readUntilStopped overwrites the
 * slot with each good frame and next empties it; pending tells whether it holds an untaken result.
 * The state's mutex guards the slot but is not held during the read itself, so a slow source does
 * not block next from taking what is there.
 */
#include "demo/input/live_frame_reader.hpp"

#include <utility>

#include "demo/cancellation/interruption.hpp"

namespace demo {

bool isLiveSource(const FrameSource& source) { return source.kind == FrameSource::Kind::Camera || isStream(source); }

LiveFrameReader::LiveFrameReader(std::function<bool(cv::Mat&)> read) : state(std::make_shared<State>()) {
    state->read = std::move(read);
    thread = std::thread([state = state] {
        readUntilStopped(*state);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopped = true;
        state->changed.notify_all();
    });
}

LiveFrameReader::~LiveFrameReader() {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->stopping = true;
    state->changed.notify_all();
    joinUnlessAbandoned(thread, lock, state->changed, [this] { return state->stopped; });
}

void LiveFrameReader::readUntilStopped(State& state) {
    while (true) {
        cv::Mat frame;  // a fresh buffer: the one handed over may still be in use
        const bool ok = state.read(frame);
        std::unique_lock<std::mutex> lock(state.mutex);
        if (state.stopping) {
            return;
        }
        // If three frames arrive before next is called, two count as dropped and the third is
        // handed over. A failure landing on an untaken frame drops that frame too.
        if (state.pending) {
            ++state.droppedFrames;  // only a frame can be pending here: a failure is waited for below
        }
        state.newest = std::move(frame);
        state.pending = true;
        state.pendingOk = ok;
        state.changed.notify_all();
        if (!ok) {
            // The wait gives up the mutex, so next can take the failure; only then is the source
            // read again.
            state.changed.wait(lock, [&state] { return !state.pending || state.stopping; });
            if (state.stopping) {
                return;
            }
        }
    }
}

bool LiveFrameReader::next(cv::Mat& frame) {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!waitUnlessAbandoned(
            lock, state->changed, [this] { return state->pending; }, std::chrono::milliseconds(0))) {
        frame.release();
        return false;
    }
    frame = std::move(state->newest);
    state->newest = cv::Mat();
    state->pending = false;
    // Copied under the lock, since the reader may overwrite it once the lock is released.
    const bool ok = state->pendingOk;
    lock.unlock();
    state->changed.notify_all();
    return ok;
}

std::int64_t LiveFrameReader::dropped() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->droppedFrames;
}

}  // namespace demo
