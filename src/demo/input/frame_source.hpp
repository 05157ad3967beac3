#pragma once

#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

namespace demo {

// Where frames come from. Members are released in reverse order, the capture first.
struct ImageProvider {
    std::string name;
    cv::Mat stillImage;  // served instead of the capture when it holds a picture
    cv::VideoCapture capture;
};

struct FrameSource {
    enum class Kind { Camera, VideoFile, StillImage };
    Kind kind = Kind::Camera;
    int camera = 0;
    std::string path;  // the video file or the still image
};

// "camera N" or the path, as messages name the source.
std::string describeSource(const FrameSource& source);

// True for a source read over a network (rtsp://, http://, ...).
bool isStream(const FrameSource& source);
// A camera or a network stream: it goes on delivering whether or not the
// program keeps up. Video files and still pictures wait for the reader.
bool isLiveSource(const FrameSource& source);

// Opens the source into provider; throws std::runtime_error("cannot open <source>: <why>"),
// why as whySourceDidNotOpen says it.
void openSource(ImageProvider& provider, const FrameSource& source);

// A deep copy of the still image when there is one, else the capture's next
// frame. Returns false when no frame came (frame is then empty).
bool readFrame(ImageProvider& provider, cv::Mat& frame);

// The source's nominal frame rate, or 0 when it reports none.
double nominalFrameRate(const ImageProvider& provider);

// Frames a run processes, 0 for no limit: --max-frames when given (maxFrames > 0); else a still
// picture is one frame, as a picture among many inputs is, except in the window, which shows it
// until Escape. --max-frames N asks for the picture N times.
long frameLimit(const FrameSource& source, bool window, long maxFrames);

}  // namespace demo
