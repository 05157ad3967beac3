/*
 * Turns each frame's skeletons into one line of JSON and appends it to an output that is opened,
 * locked and emptied by the first write. The constructor only probes the path, so bad or busy
 * outputs are reported early. After that the writer holds one descriptor until it is destroyed,
 * and counts the bytes of complete records so that a partly written line can be cut off.
 */
#include "demo/output/json_lines_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "demo/output/frame_position.hpp"
#include "utils/files/atomic_file.hpp"
#include "utils/files/file_checks.hpp"
#include "utils/files/output_lock.hpp"

namespace demo {

std::string frameRecord(std::int64_t frame, const cv::Size& frameSize,
                        const std::vector<velk::vurko::Skeleton>& skeletons) {
    // The ordered variant keeps keys in the order they are inserted; plain nlohmann::json would
    // sort them by name.
    nlohmann::ordered_json people = nlohmann::ordered_json::array();
    for (const velk::vurko::Skeleton& skeleton : skeletons) {
        nlohmann::ordered_json keypoints = nlohmann::ordered_json::array();
        for (const auto& [type, keypoint] : skeleton.keypoints) {
            const cv::Point pixel = denormPoint(cv::Point2f(keypoint.x, keypoint.y), frameSize);
            keypoints.push_back({{"type", static_cast<int>(type)},
                                 {"x", pixel.x},
                                 {"y", pixel.y},
                                 {"nx", shortestDouble(keypoint.x)},
                                 {"ny", shortestDouble(keypoint.y)},
                                 {"score", shortestDouble(keypoint.score)}});
        }
        people.push_back({{"id", skeleton.id}, {"keypoints", std::move(keypoints)}});
    }
    const nlohmann::ordered_json record = {
        {"frame", frame}, {"width", frameSize.width}, {"height", frameSize.height}, {"people", std::move(people)}};
    // JSON has no NaN or infinity; the library writes such a number as null.
    return record.dump();
}

JsonLinesWriter::JsonLinesWriter(const std::string& path) : path(path) {
    if (const int error = velk::utils::files::writeAccessError(path)) {
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
    // An early answer only: no lock is held between here and the first write, which therefore has
    // to handle a locked file again.
    if (velk::utils::files::lockedByAnother(path)) {
        throw std::runtime_error("cannot write " + path + ": " + velk::utils::files::lockedOutputReason);
    }
}

JsonLinesWriter::~JsonLinesWriter() {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

void JsonLinesWriter::write(std::int64_t frame, const cv::Size& frameSize,
                            const std::vector<velk::vurko::Skeleton>& skeletons) {
    // The newline is part of the same buffer, so a record and its end are counted and cut off
    // together.
    const std::string line = frameRecord(frame, frameSize, skeletons) + '\n';
    if (descriptor < 0) {
        // Truncated only once the lock is held: another run's file stays whole.
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (descriptor < 0) {
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        }
        const int locked = velk::utils::files::lockOutput(descriptor);
        struct stat status {};
        // Only a regular file is emptied; a pipe or a device skips the ftruncate. The lock result
        // is tested first, so a file locked by another run is never truncated.
        if (locked != 0 ||
            (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && ::ftruncate(descriptor, 0) != 0)) {
            // Saved before close, which may overwrite errno.
            const int error = locked != 0 ? locked : errno;
            ::close(descriptor);
            // Marks the file as not open, so the destructor does not close the descriptor twice
            // and a later write starts again from open.
            descriptor = -1;
            throw std::runtime_error(
                "cannot write " + path + ": " +
                (error == EWOULDBLOCK ? velk::utils::files::lockedOutputReason : std::strerror(error)));
        }
    }
    const int error = velk::utils::files::writeAll(descriptor, line);
    if (error != 0) {
        // A pipe or a device cannot take a part back; a file can.
        struct stat status {};
        // Cuts back to the end of the last complete record: after lines of 120 and 130 bytes, a
        // failed third leaves 250.
        if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
            (void)::ftruncate(descriptor, static_cast<off_t>(whole));
        }
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
    // Reached only when the full line was written, so the count never includes part of a record.
    whole += static_cast<long long>(line.size());
}

}  // namespace demo
