/*
 * A background thread reads into a single slot where a newer frame replaces one not yet taken, so
 * next returns recent frames instead of a backlog. The slot, its flags and the drop count are
 * guarded by mutex, and changed wakes both sides.
 */
#include "demo/live_frame_reader.hpp"

#include <utility>

namespace demo {

bool isLiveSource(const FrameSource& source) { return source.kind == FrameSource::Kind::Camera || isStream(source); }

LiveFrameReader::LiveFrameReader(std::function<bool(cv::Mat&)> read)
    : read(std::move(read)), thread([this] { readUntilStopped(); }) {}

LiveFrameReader::~LiveFrameReader() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    // The thread looks at stopping only after read returns, so the join lasts as long as a read in
    // progress.
    thread.join();
}

void LiveFrameReader::readUntilStopped() {
    while (true) {
        cv::Mat frame;  // a fresh buffer: the one handed over may still be in use
        // Reading happens outside the lock, so a slow source does not block dropped.
        const bool ok = read(frame);
        std::unique_lock<std::mutex> lock(mutex);
        if (stopping) {
            return;
        }
        if (pending) {
            ++droppedFrames;  // only a frame can be pending here: a failure is waited for below
        }
        newest = std::move(frame);
        pending = true;
        pendingOk = ok;
        changed.notify_all();
        if (!ok) {
            // Holding here until next has taken the failure keeps a later read from overwriting
            // it.
            changed.wait(lock, [this] { return !pending || stopping; });
            if (stopping) {
                return;
            }
        }
    }
}

bool LiveFrameReader::next(cv::Mat& frame) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return pending; });
    frame = std::move(newest);
    newest = cv::Mat();
    pending = false;
    const bool ok = pendingOk;
    lock.unlock();
    changed.notify_all();
    return ok;
}

std::int64_t LiveFrameReader::dropped() const {
    std::lock_guard<std::mutex> lock(mutex);
    return droppedFrames;
}

}  // namespace demo
