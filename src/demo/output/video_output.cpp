#include "demo/output/video_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "demo/cancellation/interruption.hpp"
#include "demo/cancellation/sudden_end.hpp"
#include "demo/output/video_file_check.hpp"
#include "demo/report/library_logging.hpp"
#include "utils/files/file_checks.hpp"
#include "utils/files/output_lock.hpp"

namespace demo {

namespace {

constexpr double kDefaultFrameRate = 25.0;
// FFmpeg alone, the library the read-back uses: the other backends only
// start up (slowly, and crashing when memory runs out) to refuse the same.
constexpr int kEncoder = cv::CAP_FFMPEG;

std::string lowerExtension(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    std::string extension = path.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// A container whose index is written last, by seeking back to its start.
bool needsSeeking(const std::string& path) { return lowerExtension(path) == ".mp4"; }

[[noreturn]] void cannotWrite(const std::string& path, const std::string& why) {
    throw std::runtime_error("cannot write " + path + ": " + why);
}

// Waits until the pipe at path has a reader, looking for a signal every few
// milliseconds; returns a descriptor open on it for writing, which keeps the
// reader from seeing an end before the encoder opened the pipe itself.
int openPipeWhenRead(const std::string& path) {
    constexpr std::chrono::milliseconds kSlice{20};
    while (true) {
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (descriptor >= 0) {
            return descriptor;
        }
        if (errno != ENXIO && errno != EINTR) {
            cannotWrite(path, std::strerror(errno));
        }
        if (interruptionSignal() != 0) {
            cannotWrite(path, "the signal came while waiting for a reader");
        }
        std::this_thread::sleep_for(kSlice);
    }
}

// A private folder holding one symlink to a special file, named with the
// output's extension (the encoder picks its container by it). The encoder
// removes the name it could not finish; this way that is only the symlink.
class PrivateLink {
public:
    // Throws std::runtime_error("cannot write <path>: <reason>").
    PrivateLink(const std::string& path, const std::string& extension) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pose_demo-XXXXXX";
        char* target = ::realpath(path.c_str(), nullptr);
        if (target == nullptr || ::mkdtemp(pattern.data()) == nullptr) {
            const int error = errno;
            std::free(target);
            cannotWrite(path, std::strerror(error));
        }
        folder = pattern;
        name = folder + "/video" + extension;
        const int linked = ::symlink(target, name.c_str()) == 0 ? 0 : errno;
        std::free(target);
        if (linked != 0) {
            ::rmdir(folder.c_str());
            cannotWrite(path, std::strerror(linked));
        }
    }
    ~PrivateLink() {
        ::unlink(name.c_str());
        ::rmdir(folder.c_str());
    }
    PrivateLink(const PrivateLink&) = delete;
    PrivateLink& operator=(const PrivateLink&) = delete;

    const std::string& path() const { return name; }

private:
    std::string folder, name;
};

}  // namespace

int fourccForPath(const std::string& path) {
    const std::string extension = lowerExtension(path);
    if (extension == ".mp4") {
        return cv::VideoWriter::fourcc('m', 'p', '4', 'v');
    }
    if (extension == ".avi") {
        return cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    }
    return 0;
}

VideoOutput::VideoOutput(std::string path, double frameRate)
    : path(std::move(path)), frameRate(frameRate > 0.0 ? frameRate : kDefaultFrameRate) {
    // The writer opens only with the first frame; an unwritable place should
    // show at start-up, not after the window is up, and without touching a
    // file that a run failing before its first frame must leave as it was.
    if (const int error = velk::utils::files::writeAccessError(this->path)) {
        cannotWrite(this->path, std::strerror(error));
    }
    const velk::utils::files::FileKind kind = velk::utils::files::kindOf(this->path);
    special = kind != velk::utils::files::FileKind::Missing && kind != velk::utils::files::FileKind::Regular;
    if (!special && velk::utils::files::lockedByAnother(this->path)) {
        cannotWrite(this->path, velk::utils::files::lockedOutputReason);
    }
    if (kind == velk::utils::files::FileKind::Fifo && needsSeeking(this->path)) {
        cannotWrite(
            this->path,
            "an .mp4 video cannot go to a pipe (its index is written last, by seeking back); an .avi video can");
    }
}

bool VideoOutput::openEncoder() {
    if (!special) {
        // Locked before the encoder truncates it: another run's video stays whole.
        lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        const int locked = lock < 0 ? errno : velk::utils::files::lockOutput(lock);
        if (locked != 0) {
            cannotWrite(path, locked == EWOULDBLOCK ? velk::utils::files::lockedOutputReason : std::strerror(locked));
        }
        const QuietStandardError quiet;
        return writer.open(path, kEncoder, fourccForPath(path), frameRate, size, true);
    }
    const int held =
        velk::utils::files::kindOf(path) == velk::utils::files::FileKind::Fifo ? openPipeWhenRead(path) : -1;
    bool opened = false;
    try {
        const PrivateLink link(path, lowerExtension(path));
        const QuietStandardError quiet;
        opened = writer.open(link.path(), kEncoder, fourccForPath(path), frameRate, size, true);
    } catch (...) {
        if (held >= 0) {
            ::close(held);
        }
        throw;
    }
    if (held >= 0) {
        ::close(held);
    }
    return opened;
}

void VideoOutput::write(const cv::Mat& picture) {
    if (!writer.isOpened()) {
        size = picture.size();
        if (!openEncoder()) {
            throwIfMemoryRunOut();
            cannotWrite(path, "the encoder refuses frames of " + std::to_string(size.width) + "x" +
                                  std::to_string(size.height) + " pixels");
        }
    }
    // The writer drops frames of any other size without a word; keep them.
    if (picture.size() != size) {
        cv::resize(picture, resized, size);
        writer.write(resized);
    } else {
        writer.write(picture);
    }
    ++written;
}

VideoOutput::~VideoOutput() {
    writer.release();
    if (lock >= 0) {
        ::close(lock);
    }
}

void VideoOutput::close(bool readBack) {
    if (!writer.isOpened()) {
        return;
    }
    writer.release();
    if (readBack && !special) {
        checkVideoFile(path, written);
    }
}

}  // namespace demo
