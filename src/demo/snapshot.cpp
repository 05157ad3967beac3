/*
 * Saves a frame as a PNG under the lowest free number in a directory and returns its path. The
 * search restarts at 0 on each call, so a gap left by a deleted file is filled first.
 */
#include "demo/snapshot.hpp"

#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <opencv2/imgcodecs.hpp>

namespace demo {

// Pads to at least four digits: 7 gives 0007.png, 12345 gives 12345.png.
std::string snapshotFileName(int n) { return (boost::format("%04d.png") % n).str(); }

std::string nextSnapshotPath(const std::string& directory) {
    namespace fs = boost::filesystem;
    for (int n = 0;; ++n) {
        const fs::path candidate = fs::path(directory) / snapshotFileName(n);
        boost::system::error_code error;
        const fs::file_status status = fs::status(candidate, error);
        if (status.type() == fs::file_not_found) {
            return candidate.string();
        }
        // Without this stop, a directory whose entries cannot be examined would keep the loop
        // counting.
        if (status.type() == fs::status_error) {
            throw std::runtime_error("cannot check " + candidate.string() + ": " + error.message());
        }
    }
}

std::string saveSnapshot(const cv::Mat& frame, const std::string& directory) {
    const std::string path = nextSnapshotPath(directory);
    bool written = false;
    try {
        written = cv::imwrite(path, frame);
    } catch (const cv::Exception&) {
        written = false;
    }
    if (!written) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

}  // namespace demo
