/*
 * Encodes a frame as PNG in memory, then stores it under the lowest free number in a directory.
 * Finding a name and creating the file are separate steps, so the save loop repeats both when the
 * name gets taken in between. Failures end in std::runtime_error, and a partly written file is
 * unlinked before the throw.
 */
#include "demo/output/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <opencv2/imgcodecs.hpp>

namespace demo {

std::string snapshotFileName(int n) { return (boost::format("%04d.png") % n).str(); }

std::string nextSnapshotPath(const std::string& directory) {
    namespace fs = boost::filesystem;
    // The search starts at 0 on each call, so gaps are filled: with 0000.png and 0002.png present
    // the result is 0001.png.
    for (int n = 0;; ++n) {
        const fs::path candidate = fs::path(directory) / snapshotFileName(n);
        boost::system::error_code error;
        // A symlink, even a dangling one, takes the name: it is never followed.
        const fs::file_status status = fs::symlink_status(candidate, error);
        if (status.type() == fs::file_not_found) {
            return candidate.string();
        }
        // Without this throw an unreadable directory would send the loop on through number after
        // number.
        if (status.type() == fs::status_error) {
            throw std::runtime_error("cannot check " + candidate.string() + ": " + error.message());
        }
    }
}

std::string saveSnapshot(const cv::Mat& frame, const std::string& directory) {
    std::vector<unsigned char> png;
    bool encoded = false;
    try {
        // Encoding comes before any file is created, so a frame that cannot be encoded leaves
        // nothing on disk.
        encoded = cv::imencode(".png", frame, png);
    } catch (const cv::Exception&) {
        encoded = false;
    }
    if (!encoded) {
        throw std::runtime_error("cannot encode the frame as PNG");
    }
    // Created exclusively and never through a symlink: a name that appears
    // between the check and the creation is skipped, not overwritten.
    while (true) {
        const std::string path = nextSnapshotPath(directory);
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor < 0 && errno == EEXIST) {
            continue;
        }
        if (descriptor < 0) {
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        }
        std::size_t done = 0;
        int error = 0;
        while (done < png.size()) {
            const ssize_t step = ::write(descriptor, png.data() + done, png.size() - done);
            if (step < 0 && errno == EINTR) {
                continue;
            }
            if (step <= 0) {
                // A write of 0 bytes sets no errno, so ENOSPC stands in for it; retrying instead
                // could loop forever.
                error = step < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<std::size_t>(step);
        }
        // Closing can report a delayed write failure; an error already recorded is kept, as it
        // came first.
        if (::close(descriptor) != 0 && error == 0) {
            error = errno;
        }
        if (error != 0) {
            ::unlink(path.c_str());
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
        }
        return path;
    }
}

}  // namespace demo
