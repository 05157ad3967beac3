/*
 * Turns the skeletons of a frame into one JSON record and appends it to a file as a line.
 * frameRecord builds the text without touching the file; write adds the newline, flushes and then
 * checks the stream. Keys come out in the order they are inserted, because ordered_json is used
 * throughout.
 */
#include "demo/json_lines_writer.hpp"

#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "demo/frame_position.hpp"

namespace demo {

namespace {

// The float's shortest decimal form as a double, so 0.3f is written as 0.3
// rather than 0.30000001192092896; no precision of the float is lost.
double shortestDouble(float value) {
    char text[32];
    // Without a precision, to_chars gives the shortest text that reads back as the same float. It
    // adds no terminator, so printed.ptr marks the end.
    const auto printed = std::to_chars(text, text + sizeof text, value);
    // The plain widened value is the fallback: from_chars leaves result untouched when it finds no
    // number.
    double result = static_cast<double>(value);
    std::from_chars(text, printed.ptr, result);
    return result;
}

}  // namespace

std::string frameRecord(std::int64_t frame, const cv::Size& frameSize,
                        const std::vector<velk::vurko::Skeleton>& skeletons) {
    // An explicit array makes a frame without people yield [] instead of null.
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

JsonLinesWriter::JsonLinesWriter(const std::string& path) : path(path), out(path, std::ios::trunc) {
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

void JsonLinesWriter::write(std::int64_t frame, const cv::Size& frameSize,
                            const std::vector<velk::vurko::Skeleton>& skeletons) {
    out << frameRecord(frame, frameSize, skeletons) << '\n';
    // Flushing before the check makes a failed write, such as on a full disk, surface with this
    // frame rather than a later one.
    out.flush();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace demo
