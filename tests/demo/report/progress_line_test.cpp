/*
 * Checks the progress texts first as plain functions of their numbers, then the objects that
 * decide when such a text is written. Those objects write to a string stream and read a clock
 * moved by hand, so the tests compare the whole output, control characters included. The inner
 * blocks matter: leaving one destroys the progress object, which may write a last line, and only
 * then is the stream read.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "demo/report/progress_line.hpp"

namespace {

using demo::ProgressLine;
using demo::ProgressMode;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
    ProgressLine::Clock::time_point time{};
    // The returned function holds a pointer to this clock and reads the time when called, so later
    // changes of time are seen, and the clock must outlive whatever keeps the function.
    ProgressLine::Now now() {
        return [this] { return time; };
    }
};

TEST(ProgressText, FramesRateElapsedAndRemaining) {
    // 120 frames in 31.6 s is 3.8 a second; the 1080 frames left take 1080 * 31.6 / 120 = 284.4 s,
    // shown as 4:44.
    EXPECT_EQ(demo::progressText("clip.mp4", 120, 1200, 31.6),
              "clip.mp4: frame 120 of 1200 (10%), 3.8 fps, 0:32 elapsed, 4:44 left");
    // A total of 0 stands for an unknown length: no total, percentage or time left is shown. From
    // one hour on the time gets an hours field: 3725 s is 1:02:05.
    EXPECT_EQ(demo::progressText("camera 0", 50, 0, 3725.0), "camera 0: frame 50, 0.0 fps, 1:02:05 elapsed");
    // With no frame done and no time passed there is nothing to divide by: the rate is 0.0 and the
    // time left is omitted.
    EXPECT_EQ(demo::progressText("a.png", 0, 1, 0.0), "a.png: frame 0 of 1 (0%), 0.0 fps, 0:00 elapsed");
    // A container that under-counts must not give a negative time left or more than 100%.
    EXPECT_EQ(demo::progressText("v.mp4", 12, 10, 2.0), "v.mp4: frame 12 of 10 (100%), 6.0 fps, 0:02 elapsed");
}

TEST(ProgressText, ManyInputsLabelAndSummary) {
    EXPECT_EQ(demo::progressText(demo::inputProgressLabel(3, 12, "clip.mp4"), 5, 10, 1.0),
              "[3/12] clip.mp4: frame 5 of 10 (50%), 5.0 fps, 0:01 elapsed, 0:01 left");
    // Short times keep one decimal and longer ones none. 9.96 s still counts as short although it
    // is shown as 10.0, so the choice is made before rounding. The unfinished count is what
    // remains, 5 - 2 - 0 = 3, and is left out when it is 0.
    const struct {
        std::size_t inputs, done, failed;
        std::int64_t frames;
        double seconds;
        const char* text;
    } cases[] = {
        {12, 11, 1, 296, 41.3, "12 inputs: 11 done, 1 failed, 296 frames in 41 s"},
        {1, 1, 0, 1, 0.84, "1 input: 1 done, 0 failed, 1 frame in 0.8 s"},
        // A signal ended the run during input 3: neither it nor the two after it finished.
        {5, 2, 0, 40, 9.96, "5 inputs: 2 done, 0 failed, 3 unfinished, 40 frames in 10.0 s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(demo::inputsSummaryText(c.inputs, c.done, c.failed, c.frames, c.seconds), c.text);
    }
}

TEST(ProgressMode, OffWhenQuietOrInAWindow) {
    // Either of the first two arguments wins over the third, which only chooses between Terminal
    // and Plain.
    EXPECT_EQ(demo::chooseProgressMode(true, false, true), ProgressMode::Off);
    EXPECT_EQ(demo::chooseProgressMode(false, true, true), ProgressMode::Off);
    EXPECT_EQ(demo::chooseProgressMode(false, false, true), ProgressMode::Terminal);
    EXPECT_EQ(demo::chooseProgressMode(false, false, false), ProgressMode::Plain);
}

TEST(ProgressLine, TerminalLineRewritesItselfAFewTimesASecondAndEndsWithANewline) {
    FakeClock clock;
    std::ostringstream out;
    {
        // Frame 1 comes at 100 ms (10.0 fps) and frame 3 at 400 ms (3 / 0.4 = 7.5 fps), 300 ms
        // after the last text shown. The carriage return goes back to the line's start and the
        // escape sequence clears what a longer text left behind.
        ProgressLine line(out, ProgressMode::Terminal, "clip.mp4", 4, clock.now());
        clock.time += 100ms;
        line.frameDone();  // the first frame shows at once
        clock.time += 100ms;
        line.frameDone();  // too soon after the first
        clock.time += 200ms;
        line.frameDone();
    }  // the end shows the last state
    EXPECT_EQ(out.str(),
              "\rclip.mp4: frame 1 of 4 (25%), 10.0 fps, 0:00 elapsed, 0:00 left\033[K"
              "\rclip.mp4: frame 3 of 4 (75%), 7.5 fps, 0:00 elapsed, 0:00 left\033[K"
              "\rclip.mp4: frame 3 of 4 (75%), 7.5 fps, 0:00 elapsed, 0:00 left\033[K\n");
}

TEST(ProgressLine, PlainLinesComeEveryFewSecondsAndShortRunsStaySilent) {
    FakeClock clock;
    std::ostringstream shortRun;
    {
        ProgressLine line(shortRun, ProgressMode::Plain, "a.png", 1, clock.now());
        // Two seconds are less than the interval between plain lines, and a run that has printed
        // nothing stays silent at its end too.
        clock.time += 2s;
        line.frameDone();
    }
    EXPECT_EQ(shortRun.str(), "");

    std::ostringstream longRun;
    ProgressLine line(longRun, ProgressMode::Plain, "camera 0", 0, clock.now());
    for (int i = 0; i < 12; ++i) {
        clock.time += 1s;
        line.frameDone();
    }
    // Frames come once a second, so lines are due at 5 and 10 s; finish() adds the one for frame
    // 12. It is called here because the line object is still alive when the stream is compared.
    line.finish();
    line.finish();  // once only
    EXPECT_EQ(longRun.str(),
              "camera 0: frame 5, 1.0 fps, 0:05 elapsed\n"
              "camera 0: frame 10, 1.0 fps, 0:10 elapsed\n"
              "camera 0: frame 12, 1.0 fps, 0:12 elapsed\n");
}

TEST(ProgressLine, OffPrintsNothing) {
    FakeClock clock;
    std::ostringstream out;
    {
        ProgressLine line(out, ProgressMode::Off, "clip.mp4", 10, clock.now());
        // The 100 s of clock time are far beyond the intervals at which the other modes print.
        for (int i = 0; i < 10; ++i) {
            clock.time += 10s;
            line.frameDone();
        }
    }
    EXPECT_EQ(out.str(), "");
}

// Several inputs at once: one line counts the finished inputs and every
// frame; a failed input's line is written on a line of its own, whatever the mode.
TEST(BatchProgress, OneLineForAllInputsWithFailuresAboveIt) {
    EXPECT_EQ(demo::inputsProgressText(3, 12, 1200, 157.9),
              "3 of 12 inputs finished, 1200 frames, 7.6 fps, 2:38 elapsed");
    // The singular follows the total for inputs and the count for frames.
    EXPECT_EQ(demo::inputsProgressText(0, 1, 1, 0.0), "0 of 1 input finished, 1 frame, 0.0 fps, 0:00 elapsed");

    const struct {
        ProgressMode mode;
        const char* shown;
    } cases[] = {
        {ProgressMode::Terminal,
         "\r0 of 2 inputs finished, 1 frame, 10.0 fps, 0:00 elapsed\033[K"
         "\r\033[Kpose_demo: b.png: no frame\n"
         "\r1 of 2 inputs finished, 1 frame, 5.0 fps, 0:00 elapsed\033[K"
         "\r2 of 2 inputs finished, 2 frames, 6.7 fps, 0:00 elapsed\033[K\n"},
        {ProgressMode::Plain, "pose_demo: b.png: no frame\n"},
        {ProgressMode::Off, "pose_demo: b.png: no frame\n"},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        std::ostringstream out;
        {
            // In Terminal mode the input finished at 200 ms comes too soon for a redraw. The error
            // then clears the line, takes it over and draws the progress again below, now with 1
            // of 2 inputs and 1 / 0.2 = 5.0 fps. The events at 300 ms show only in the closing
            // line, 2 / 0.3 = 6.7 fps. For Plain the run is too short for any progress line.
            demo::BatchProgress progress(out, c.mode, 2, clock.now());
            clock.time += 100ms;
            progress.frameDone();
            clock.time += 100ms;
            progress.inputFinished();
            progress.reportError("b.png: no frame");
            clock.time += 100ms;
            progress.frameDone();
            progress.inputFinished();
        }
        EXPECT_EQ(out.str(), c.shown) << static_cast<int>(c.mode);
    }
}

TEST(ProgressLabel, FileNameWithoutTheFolder) {
    EXPECT_EQ(demo::progressLabel({demo::FrameSource::Kind::VideoFile, 0, "/data/rec/clip.mp4"}), "clip.mp4");
    EXPECT_EQ(demo::progressLabel({demo::FrameSource::Kind::StillImage, 0, "a.png"}), "a.png");
    // A camera has no path, so its label is made from its number.
    EXPECT_EQ(demo::progressLabel({demo::FrameSource::Kind::Camera, 2, ""}), "camera 2");
}

}  // namespace
