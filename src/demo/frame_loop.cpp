#include "demo/frame_loop.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <opencv2/highgui.hpp>

#include "demo/cancellation/interruption.hpp"
#include "demo/cancellation/library_exit.hpp"
#include "demo/input/frozen_picture.hpp"
#include "demo/input/source_end.hpp"
#include "demo/output/frame_stamp.hpp"
#include "demo/output/json_lines_writer.hpp"
#include "demo/output/skeleton_drawing.hpp"
#include "demo/output/snapshot.hpp"
#include "demo/output/video_output.hpp"
#include "demo/pipeline/stage_runner.hpp"
#include "demo/report/frame_rate.hpp"
#include "demo/report/program_messages.hpp"
#include "vurko/model/context_keys.hpp"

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
            StageRunner::Settings writing;
            writing.limit = kWritesInside;
            writing.taken = false;
            writer = StageRunner::stage([this](FrameJob& job) { writeFiles(job); }, writing);
        }
    }

    // Drawing costs a full-frame pass: only the window and the video show it.
    bool showPicture() const { return window || video; }

    // Hands picture to the window, which paints it when its events are next handled (the key poll).
    void show(const cv::Mat& picture) {
        if (window) {
            cv::imshow(kWindowName, picture);
        }
    }

    // Writes the job's results (its number, picture and skeletons); the job
    // is the writer's from now on.
    void write(const StageRunner::Job& job) {
        if (!writer) {
            writeFiles(*job);
            return;
        }
        job->result = velk::processing::Context();  // the network's outputs are not written
        writer->give(job);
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
    // Frames with the writer thread: the one it writes and two waiting.
    static constexpr std::size_t kWritesInside = 3;

    void writeFiles(const FrameJob& job) {
        if (video) {
            writingVideo = true;
            video->write(job.picture);
            writingVideo = false;
        }
        if (json) {
            json->write(job.number, job.frame.size(), job.skeletons);
        }
    }

    bool window;
    std::unique_ptr<VideoOutput> video;
    std::atomic<bool> writingVideo{false};  // the writer thread is inside the video's write
    std::unique_ptr<JsonLinesWriter> json;
    std::unique_ptr<StageRunner> writer;  // last: its thread writes into the members above
};

// The source's frames, one job per pass: a video file read ahead on the
// pipeline's thread (and through the network there, when it runs ahead), a
// still picture straight from the source, the newest frame of a live source.
class FrameInput {
public:
    FrameInput(ImageProvider& provider, const FrameSource& source, StageProfile& profile, const NetworkStage& network,
               long maxFrames)
        : provider(provider), profile(profile), frozen(source) {
        // A stream that announces its frame count is a file served over the
        // network: every frame of it is read, as of a local file.
        if (isLiveSource(source) && announcedFrameCount(provider) == 0) {
            startLiveReader();
        } else if (source.kind == FrameSource::Kind::VideoFile) {
            readsFile = true;
            StageRunner::Settings reading;
            reading.limit = kFramesAhead;
            if (network.run && network.inFlight > 1) {
                StageRunner::Settings inNetwork;
                inNetwork.threads = network.inFlight;
                // One frame decoded and waiting beside those in the network: a worker never waits for the decoder.
                inNetwork.limit = static_cast<std::size_t>(network.inFlight) + 1;
                ahead = StageRunner::stage(
                    [run = network.run](FrameJob& job) {
                        run(job.result);
                        job.resultOf = job.sequence;
                    },
                    inNetwork);
                reading.next = ahead.get();
            }
            file = StageRunner::source(
                [&provider, maxFrames](FrameJob& job) {
                    if (maxFrames > 0 && job.sequence >= maxFrames) {
                        return false;  // no frame past the limit is decoded or run
                    }
                    const bool ok = readFrame(provider, job.frame);
                    job.note.nextPosition = provider.capture.get(cv::CAP_PROP_POS_FRAMES);  // before the next read
                    if (ok) {
                        job.note.fingerprint = pictureFingerprint(job.frame);  // before anyone draws on it
                        velk::processing::put(job.result, velk::vurko::context_key::image, job.frame);
                    }
                    return ok;
                },
                reading);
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

    // The next job; nullptr or a job without a frame when none came.
    StageRunner::Job read() {
        StageTimer timer(profile, Stage::Capture);
        if (ahead) {
            return ahead->take();
        }
        if (live) {
            return live->take();
        }
        if (file) {
            return file->take();
        }
        auto job = std::make_shared<FrameJob>();
        job->read = readFrame(provider, job->frame);
        return numbered(job);
    }

    // The network already ran on the jobs read (ahead of the loop).
    bool networkDone() const { return ahead != nullptr; }

    // True when the file's decoder keeps handing back one picture: the job's
    // frame is then not the file's (see FrozenPictureCheck). Only local video
    // files are checked, and those are always read ahead.
    bool stuck(const FrameJob& job) {
        return readsFile && frozen.stuck(job.frame, job.note.fingerprint, [&job] { return job.note.nextPosition; });
    }

    // Reopens a stream that stopped, with the reader's thread out of the way;
    // the job holds the first frame when it came.
    StageRunner::Job reopen(const std::function<bool(ImageProvider&, cv::Mat&)>& reopen) {
        stop();
        auto job = std::make_shared<FrameJob>();
        job->read = reopen(provider, job->frame);
        if (job->read && isLive) {
            startLiveReader();
        }
        return numbered(job);
    }

    // The frames the source gave so far: processed, the given count, and
    // those a live reader passed over.
    std::int64_t framesGiven(std::int64_t processed) const {
        return processed + droppedBefore + (live ? live->dropped() : 0);
    }

    // Ends the reading threads: the provider is then the caller's alone.
    void stop() {
        if (live) {
            live->stop();
            droppedBefore += live->dropped();
            live.reset();
        }
        if (ahead) {
            ahead->stop();  // first: the file's thread may be waiting to hand it a frame
        }
        file.reset();
        ahead.reset();
    }

private:
    // Frames decoded ahead and waiting: one keeps the decoder busy while the
    // network runs, a second absorbs a slow frame.
    static constexpr std::size_t kFramesAhead = 2;

    // A job read on the loop's thread: numbered after the ones before, holding its frame for the network.
    StageRunner::Job numbered(const StageRunner::Job& job) {
        job->sequence = readHere++;
        if (job->read) {
            velk::processing::put(job->result, velk::vurko::context_key::image, job->frame);
        }
        return job;
    }

    ImageProvider& provider;
    StageProfile& profile;
    std::unique_ptr<StageRunner> live;
    std::unique_ptr<StageRunner> ahead;  // the network, fed by file
    std::unique_ptr<StageRunner> file;
    FrozenPictureCheck frozen;
    bool isLive = false;
    bool readsFile = false;
    std::int64_t readHere = 0;       // jobs read on the loop's thread
    std::int64_t droppedBefore = 0;  // by readers stopped for a reopening

    void startLiveReader() {
        isLive = true;
        StageRunner::Settings reading;
        reading.keep = StageRunner::Keep::Newest;
        // The provider, not this: a read left behind after a signal outlives this input.
        live = StageRunner::source(
            [&provider = provider](FrameJob& job) {
                const bool ok = readFrame(provider, job.frame);
                if (ok) {
                    velk::processing::put(job.result, velk::vurko::context_key::image, job.frame);
                }
                return ok;
            },
            reading);
    }
};

// The skeletons and the measured rate drawn on the frame itself, or on a copy
// when the plain frame is still needed (a snapshot of this pass).
cv::Mat drawPicture(FrameJob& job, double rate, bool keepFrame, bool stamp, StageProfile& profile) {
    StageTimer timer(profile, Stage::Drawing);
    cv::Mat picture = keepFrame ? job.frame.clone() : job.frame;
    visualizeSkeletons(picture, job.skeletons);
    if (rate > 0.0) {
        drawFrameRate(picture, rate);
    }
    if (stamp && picture.cols >= kFrameStampWidth && picture.rows >= kFrameStampCell) {
        stampFrameNumber(picture, job.number);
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

    FrameInput input(provider, source, profile, settings.network, settings.maxFrames);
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

        StageRunner::Job job = input.read();
        bool gotFrame = job && job->read;
        if (!gotFrame && interruptionSignal() != 0) {
            return finish(LoopEnd::Interrupted);  // a read cut short: no reconnect, no end of source
        }
        // A stream that gave the frames it announced ended cleanly: only a stall or an error is reopened.
        if (!gotFrame && settings.reopenStream && rate.frames() > 0 &&
            !endedComplete(input.framesGiven(rate.frames()), framesAnnounced)) {
            // The outputs stay open while the stream is reopened.
            job = input.reopen([&](ImageProvider& stream, cv::Mat& first) {
                return settings.reopenStream(stream, rate.frames(), first);
            });
            if (!job->read) {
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
            return finish(sourceEnded(source, input.framesGiven(rate.frames()), framesAnnounced));
        }
        emptyInRow = 0;
        if (input.stuck(*job)) {
            warnFrozenPicture(source, rate.frames());
            return finish(LoopEnd::EndOfSource);
        }

        if (settings.network.run) {
            if (!input.networkDone()) {
                settings.network.run(job->result);
                job->resultOf = job->sequence;
            }
            if (job->resultOf != job->sequence) {
                throw std::logic_error("frame " + std::to_string(job->sequence) +
                                       " met the network's result of frame " + std::to_string(job->resultOf));
            }
        }
        // The chain only reads the frame: it needs no copy of its own.
        job->skeletons = process(*job);
        job->number = rate.frames();
        const bool snapshot = key == kSnapshotKey;
        if (outputs.showPicture()) {
            job->picture = drawPicture(*job, rate.rate(), snapshot, settings.stampFrames, profile);
        }
        if (settings.window) {
            const Clock::time_point showStart = Clock::now();
            outputs.show(job->picture);
            profile.record(Stage::Window, windowMilliseconds + millisecondsSince(showStart));
        }
        if (snapshot) {
            trySnapshot(job->frame, settings.snapshotDirectory);
        }
        {
            StageTimer timer(profile, Stage::Output);
            outputs.write(job);
        }
        job.reset();  // the writer's now
        rate.frameDone();
        profile.record(Stage::Total, millisecondsSince(passStart));

        if (settings.maxFrames > 0 && rate.frames() >= settings.maxFrames) {
            return finish(LoopEnd::FrameLimit);
        }
    }
}

}  // namespace demo
