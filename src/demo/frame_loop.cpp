#include "demo/frame_loop.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include <opencv2/highgui.hpp>

#include "demo/frame_rate.hpp"
#include "demo/frozen_picture.hpp"
#include "demo/interruption.hpp"
#include "demo/json_lines_writer.hpp"
#include "demo/library_exit.hpp"
#include "demo/program_messages.hpp"
#include "demo/skeleton_drawing.hpp"
#include "demo/snapshot.hpp"
#include "demo/source_end.hpp"
#include "demo/video_output.hpp"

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

}  // namespace

LoopEnd runFrameLoop(ImageProvider& provider, const FrameSource& source, const LoopSettings& settings,
                     const ProcessFunction& process, StageProfile& profile) {
    std::optional<VideoOutput> video;
    if (!settings.outputVideo.empty()) {
        video.emplace(settings.outputVideo, nominalFrameRate(provider));
    }
    std::unique_ptr<JsonLinesWriter> json;
    if (!settings.json.empty()) {
        json = std::make_unique<JsonLinesWriter>(settings.json);
    }
    const LibraryExitGuard onLibraryExit([&video] {
        if (video) {
            video->close(false);
        }
    });
    if (settings.window) {
        cv::namedWindow(kWindowName, cv::WINDOW_NORMAL);
    }

    // Every way out finalises the video and checks that it holds every frame.
    const auto finish = [&video](LoopEnd end) {
        if (video) {
            video->close();
        }
        return end;
    };
    const std::int64_t framesAnnounced = announcedFrameCount(provider);

    const bool camera = source.kind == FrameSource::Kind::Camera;
    RateMeter rate;
    FrozenPictureCheck frozen(source);
    int emptyInRow = 0;
    cv::Mat frame;
    cv::Mat picture;
    while (true) {
        const auto passStart = std::chrono::steady_clock::now();
        if (interruptionSignal() != 0) {
            return finish(LoopEnd::Interrupted);
        }
        int key = -1;
        if (settings.window) {
            key = cv::waitKey(1) & 0xFF;
            if (key == kEscapeKey) {
                return finish(LoopEnd::Escape);
            }
        }

        bool gotFrame = false;
        {
            StageTimer timer(profile, Stage::Capture);
            gotFrame = readFrame(provider, frame);
        }
        if (!gotFrame && settings.reopenStream && rate.frames() > 0) {
            // The outputs stay open while the stream is reopened.
            if (!settings.reopenStream(provider, rate.frames(), frame)) {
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
        if (frozen.stuck(provider, frame)) {
            warnFrozenPicture(source, rate.frames());
            return finish(LoopEnd::EndOfSource);
        }

        std::vector<velk::vurko::Skeleton> skeletons = process(frame.clone());
        {
            StageTimer timer(profile, Stage::Drawing);
            picture = frame.clone();
            visualizeSkeletons(picture, skeletons);
            if (rate.rate() > 0.0) {
                drawFrameRate(picture, rate.rate());
            }
        }
        if (settings.window) {
            cv::imshow(kWindowName, picture);
        }
        if (video) {
            video->write(picture);
        }
        if (json) {
            json->write(rate.frames(), frame.size(), skeletons);
        }
        if (key == kSnapshotKey) {
            trySnapshot(frame, settings.snapshotDirectory);
        }
        rate.frameDone();
        const std::chrono::duration<double, std::milli> passTime = std::chrono::steady_clock::now() - passStart;
        profile.record(Stage::Total, passTime.count());

        if (settings.maxFrames > 0 && rate.frames() >= settings.maxFrames) {
            return finish(LoopEnd::FrameLimit);
        }
    }
}

}  // namespace demo
