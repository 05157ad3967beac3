#include "demo/frame_loop.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <opencv2/highgui.hpp>

#include "demo/cancellation/interruption.hpp"
#include "demo/cancellation/library_exit.hpp"
#include "demo/input/file_frame_reader.hpp"
#include "demo/input/frozen_picture.hpp"
#include "demo/input/live_frame_reader.hpp"
#include "demo/input/source_end.hpp"
#include "demo/output/json_lines_writer.hpp"
#include "demo/output/ordered_writer.hpp"
#include "demo/output/skeleton_drawing.hpp"
#include "demo/output/snapshot.hpp"
#include "demo/output/video_output.hpp"
#include "demo/report/frame_rate.hpp"
#include "demo/report/program_messages.hpp"

namespace demo {

namespace {

constexpr const char* kWindowName = "demo";
constexpr int kEscapeKey = 27;
constexpr int kSnapshotKey = 115;  // 's'

void trySnapshot(const cv::Mat& frame, const std::string& directory) {
    // A lost snapshot should not end a live session, but it must not go unnoticed.
    try {
        saveSnapshot(frame, directory);
    } catch (const std::exception& error) {
        reportError(std::string("snapshot not saved: ") + error.what());
    }
}

// Where the results of each frame go: the window, the video file, the JSON Lines.
class LoopOutputs {
public:
    // Opens the files; throws std::runtime_error("cannot write <path>").
    LoopOutputs(const ImageProvider& provider, const LoopSettings& settings) : window(settings.window) {
        if (!settings.outputVideo.empty()) {
            video = std::make_unique<VideoOutput>(settings.outputVideo, nominalFrameRate(provider));
        }
        if (!settings.json.empty()) {
            json = std::make_unique<JsonLinesWriter>(settings.json);
        }
        if (settings.overlapOutputs && (video || json)) {
            writer = std::make_unique<OrderedWriter>(kWritesWaiting);
        }
    }

    // Drawing costs a full-frame pass: only the window and the video show it.
    bool showPicture() const { return window || video; }
    // The writer thread keeps the picture: the caller must not draw into it again.
    bool keepsPicture() const { return writer && video; }

    // Hands picture to the window, which paints it when its events are next handled (the key poll).
    void show(const cv::Mat& picture) {
        if (window) {
            cv::imshow(kWindowName, picture);
        }
    }

    // Writes the frame's results; picture is empty when no video shows it.
    void write(const cv::Mat& picture, std::int64_t frameNumber, const cv::Size& frameSize,
               const std::vector<velk::vurko::Skeleton>& skeletons) {
        if (!writer) {
            writeFiles(picture, frameNumber, frameSize, skeletons);
            return;
        }
        writer->add([this, picture, frameNumber, frameSize, skeletons] {
            writeFiles(picture, frameNumber, frameSize, skeletons);
        });
    }

    // Waits for the writes in flight; throws the first that failed.
    void finishWrites() {
        if (writer) {
            writer->finish();
        }
    }

    // Finalises the video; readBack checks that it holds every frame.
    void closeVideo(bool readBack) {
        if (writer) {
            if (writer->abandoned()) {
                // The write left behind (a pipe nobody reads) may still be
                // inside either file: what it is in must outlive the program.
                static_cast<void>(json.release());
                if (writingVideo) {
                    static_cast<void>(video.release());
                }
            }
            writer.reset();  // the writes in flight end before the file does
        }
        if (video) {
            video->close(readBack);
        }
    }

private:
    // Frames queued for the writer thread, beyond the one it writes.
    static constexpr std::size_t kWritesWaiting = 2;

    void writeFiles(const cv::Mat& picture, std::int64_t frameNumber, const cv::Size& frameSize,
                    const std::vector<velk::vurko::Skeleton>& skeletons) {
        if (video) {
            writingVideo = true;
            video->write(picture);
            writingVideo = false;
        }
        if (json) {
            json->write(frameNumber, frameSize, skeletons);
        }
    }

    bool window;
    std::unique_ptr<VideoOutput> video;
    std::atomic<bool> writingVideo{false};  // the writer thread is inside the video's write
    std::unique_ptr<JsonLinesWriter> json;
    std::unique_ptr<OrderedWriter> writer;  // last: its thread writes into the members above
};

// The source's frames, one per pass: a video file read ahead on its own
// thread, a still picture straight from the source, the newest frame of a
// live source.
class FrameInput {
public:
    // Each frame of a video file is started on ahead (when set) as soon as it
    // is decoded, up to maxFrames (0: all).
    FrameInput(ImageProvider& provider, const FrameSource& source, StageProfile& profile, NetworkAhead* ahead,
               long maxFrames)
        : provider(provider), profile(profile), frozen(source) {
        if (isLiveSource(source)) {
            startLiveReader();
        } else if (source.kind == FrameSource::Kind::VideoFile) {
            readsFile = true;
            file = std::make_unique<FileFrameReader>(
                [&provider, ahead, maxFrames, started = 0L](cv::Mat& frame, FrameNote& note) mutable {
                    const bool ok = readFrame(provider, frame);
                    note.nextPosition = provider.capture.get(cv::CAP_PROP_POS_FRAMES);  // before the next read
                    if (ok) {
                        note.fingerprint = pictureFingerprint(frame);  // before anyone draws on it
                        if (ahead && (maxFrames <= 0 || started++ < maxFrames)) {
                            ahead->start(frame);
                        }
                    }
                    return ok;
                },
                kFramesAhead);
        }
    }
    // Counts the drops of a live source into the profile.
    ~FrameInput() {
        stop();
        if (isLive) {
            profile.recordDropped(droppedBefore);
        }
    }
    FrameInput(const FrameInput&) = delete;
    FrameInput& operator=(const FrameInput&) = delete;

    bool read(cv::Mat& frame) {
        StageTimer timer(profile, Stage::Capture);
        if (live) {
            return live->next(frame);
        }
        if (file) {
            return file->next(frame, note);
        }
        return readFrame(provider, frame);
    }

    // True when the file's decoder keeps handing back one picture: frame,
    // just read, is then not the file's (see FrozenPictureCheck). Only local
    // video files are checked, and those are always read ahead.
    bool stuck(const cv::Mat& frame) {
        return readsFile && frozen.stuck(frame, note.fingerprint, [this] { return note.nextPosition; });
    }

    // Reopens a stream that stopped, with the reader's thread out of the way;
    // reopen leaves the first frame in frame and says whether it came.
    bool reopen(const std::function<bool(ImageProvider&, cv::Mat&)>& reopen, cv::Mat& frame) {
        stop();
        const bool reopened = reopen(provider, frame);
        if (reopened && isLive) {
            startLiveReader();
        }
        return reopened;
    }

    // Ends the reading threads: the provider is then the caller's alone.
    void stop() {
        if (live) {
            droppedBefore += live->dropped();
            live.reset();
        }
        file.reset();
    }

private:
    // Frames decoded ahead and waiting: one keeps the decoder busy while the
    // network runs, a second absorbs a slow frame.
    static constexpr std::size_t kFramesAhead = 2;

    ImageProvider& provider;
    StageProfile& profile;
    std::unique_ptr<LiveFrameReader> live;
    std::unique_ptr<FileFrameReader> file;
    FrozenPictureCheck frozen;
    bool isLive = false;
    bool readsFile = false;
    FrameNote note;                  // of the frame last read from the file
    std::int64_t droppedBefore = 0;  // by readers stopped for a reopening

    void startLiveReader() {
        isLive = true;
        // The provider, not this: a read left behind after a signal outlives this input.
        live = std::make_unique<LiveFrameReader>(
            [&provider = provider](cv::Mat& frame) { return readFrame(provider, frame); });
    }
};

// Drops the frames started ahead that the loop did not take.
struct AheadClearer {
    NetworkAhead* ahead;
    ~AheadClearer() {
        if (ahead) {
            ahead->clear();
        }
    }
};

// The skeletons and the measured rate drawn on the frame itself, or on a copy
// when the plain frame is still needed (a snapshot of this pass).
cv::Mat drawPicture(cv::Mat& frame, std::vector<velk::vurko::Skeleton>& skeletons, double rate, bool keepFrame,
                    StageProfile& profile) {
    StageTimer timer(profile, Stage::Drawing);
    cv::Mat picture = keepFrame ? frame.clone() : frame;
    visualizeSkeletons(picture, skeletons);
    if (rate > 0.0) {
        drawFrameRate(picture, rate);
    }
    return picture;
}

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

LoopEnd runFrameLoop(ImageProvider& provider, const FrameSource& source, const LoopSettings& settings,
                     const ProcessFunction& process, StageProfile& profile) {
    LoopOutputs outputs(provider, settings);
    // Only a window's library ends the program on its own; loops without one
    // may run side by side, and the guard is one for the program.
    std::optional<LibraryExitGuard> onLibraryExit;
    if (settings.window) {
        onLibraryExit.emplace([&outputs] { outputs.closeVideo(false); });
    }
    if (settings.window) {
        cv::namedWindow(kWindowName, cv::WINDOW_NORMAL);
    }
    const std::int64_t framesAnnounced = announcedFrameCount(provider);
    const bool camera = source.kind == FrameSource::Kind::Camera;
    RateMeter rate;
    const Clock::time_point runStart = Clock::now();

    // Declared before the input, so that it is cleared after the reading thread stopped starting frames.
    const AheadClearer clearAhead{settings.ahead};
    FrameInput input(provider, source, profile, settings.ahead, settings.maxFrames);
    // Every way out stops the reading threads, finalises the video and checks
    // that it holds every frame.
    const auto finish = [&](LoopEnd end) {
        input.stop();
        outputs.finishWrites();
        profile.recordRun(rate.frames(), millisecondsSince(runStart));
        outputs.closeVideo(true);
        // A signal while the outputs were still being finished (a pipe nobody
        // reads) left them unfinished, whatever ended the frames.
        return interruptionSignal() != 0 ? LoopEnd::Interrupted : end;
    };

    int emptyInRow = 0;
    cv::Mat frame;
    while (true) {
        const Clock::time_point passStart = Clock::now();
        if (interruptionSignal() != 0) {
            return finish(LoopEnd::Interrupted);
        }
        int key = -1;
        double windowMilliseconds = 0.0;  // the key poll and the showing of this pass
        if (settings.window) {
            const Clock::time_point pollStart = Clock::now();
            key = cv::waitKey(1) & 0xFF;
            windowMilliseconds = millisecondsSince(pollStart);
            if (key == kEscapeKey) {
                return finish(LoopEnd::Escape);
            }
        }

        bool gotFrame = input.read(frame);
        if (!gotFrame && interruptionSignal() != 0) {
            return finish(LoopEnd::Interrupted);  // a read cut short: no reconnect, no end of source
        }
        if (!gotFrame && settings.reopenStream && rate.frames() > 0) {
            // The outputs stay open while the stream is reopened.
            const auto reopen = [&](ImageProvider& stream, cv::Mat& first) {
                return settings.reopenStream(stream, rate.frames(), first);
            };
            if (!input.reopen(reopen, frame)) {
                return finish(interruptionSignal() != 0 ? LoopEnd::Interrupted : LoopEnd::SourceStopped);
            }
            gotFrame = true;
        }
        if (!gotFrame) {
            if (camera && ++emptyInRow < kCameraEmptyFrameLimit) {
                continue;
            }
            if (camera) {
                return finish(LoopEnd::SourceStopped);
            }
            return finish(sourceEnded(source, rate.frames(), framesAnnounced));
        }
        emptyInRow = 0;
        if (input.stuck(frame)) {
            warnFrozenPicture(source, rate.frames());
            return finish(LoopEnd::EndOfSource);
        }

        // The chain only reads the frame: it needs no copy of its own.
        std::vector<velk::vurko::Skeleton> skeletons = process(frame);
        const bool snapshot = key == kSnapshotKey;
        const cv::Mat picture =
            outputs.showPicture() ? drawPicture(frame, skeletons, rate.rate(), snapshot, profile) : cv::Mat();
        if (settings.window) {
            const Clock::time_point showStart = Clock::now();
            outputs.show(picture);
            profile.record(Stage::Window, windowMilliseconds + millisecondsSince(showStart));
        }
        {
            StageTimer timer(profile, Stage::Output);
            outputs.write(picture, rate.frames(), frame.size(), skeletons);
        }
        if (snapshot) {
            trySnapshot(frame, settings.snapshotDirectory);
        }
        if (outputs.keepsPicture()) {
            frame.release();  // the next read must not overwrite the picture still queued for the video
        }
        rate.frameDone();
        profile.record(Stage::Total, millisecondsSince(passStart));

        if (settings.maxFrames > 0 && rate.frames() >= settings.maxFrames) {
            return finish(LoopEnd::FrameLimit);
        }
    }
}

}  // namespace demo
