/*
 * Decodes frames on a background thread into a bounded queue. readUntilDone fills the queue and
 * next empties it, both waiting on one condition variable under the state's mutex. An end or
 * exception is kept beside the queue, so next reports it only after the frames queued before it.
 */
#include "demo/input/file_frame_reader.hpp"

#include <utility>

#include "demo/cancellation/interruption.hpp"

namespace demo {

FileFrameReader::FileFrameReader(std::function<bool(cv::Mat&, FrameNote&)> read, std::size_t capacity)
    : state(std::make_shared<State>()) {
    state->read = std::move(read);
    // With a capacity of 0 the reader would never see room in the queue, and next would wait for a
    // frame that cannot come.
    state->capacity = capacity < 1 ? 1 : capacity;
    // The thread holds its own shared_ptr, so the state lives on even when stop leaves a blocked
    // read behind.
    thread = std::thread([state = state] {
        readUntilDone(*state);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopped = true;
        state->changed.notify_all();
    });
}

FileFrameReader::~FileFrameReader() { stop(); }

void FileFrameReader::stop() {
    if (!thread.joinable()) {
        return;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    state->stopping = true;
    state->changed.notify_all();
    joinUnlessAbandoned(thread, lock, state->changed, [this] { return state->stopped; });
}

void FileFrameReader::readUntilDone(State& state) {
    while (true) {
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            // Room is checked before the read, and only this thread adds frames, so the queue
            // never exceeds capacity: with 2, a third read starts once next has taken a frame.
            state.changed.wait(lock, [&state] { return state.ready.size() < state.capacity || state.stopping; });
            if (state.stopping) {
                return;
            }
        }
        Result result;  // a fresh buffer: the frames handed over may still be in use
        bool ok = false;
        std::exception_ptr thrown;
        try {
            ok = state.read(result.frame, result.note);
        } catch (...) {
            thrown = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (thrown) {
                state.failure = thrown;
                state.ended = true;
            } else if (ok) {
                state.ready.push_back(std::move(result));
            } else {
                state.ended = true;
            }
        }
        state.changed.notify_all();
        if (!ok) {
            return;
        }
    }
}

bool FileFrameReader::next(cv::Mat& frame, FrameNote& note) {
    std::unique_lock<std::mutex> lock(state->mutex);
    const bool came = waitUnlessAbandoned(
        lock, state->changed, [this] { return !state->ready.empty() || state->ended || state->stopping; },
        std::chrono::milliseconds(0));
    // With two frames queued before an exception, two calls return them, the third rethrows and a
    // fourth returns false, because the exchange clears the exception.
    if (!came || state->ready.empty()) {
        frame.release();
        if (came && state->failure) {
            std::rethrow_exception(std::exchange(state->failure, nullptr));
        }
        return false;
    }
    frame = std::move(state->ready.front().frame);
    note = state->ready.front().note;
    state->ready.pop_front();
    lock.unlock();
    state->changed.notify_all();
    return true;
}

}  // namespace demo
