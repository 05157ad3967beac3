#include "demo/json_lines_writer.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "demo/skeleton_drawing.hpp"

namespace demo {

std::string frameRecord(std::int64_t frame, const cv::Size& frameSize,
                        const std::vector<velk::vurko::Skeleton>& skeletons) {
    nlohmann::json people = nlohmann::json::array();
    for (const velk::vurko::Skeleton& skeleton : skeletons) {
        nlohmann::json keypoints = nlohmann::json::array();
        for (const auto& [type, keypoint] : skeleton.keypoints) {
            const cv::Point pixel = denormPoint(cv::Point2f(keypoint.x, keypoint.y), frameSize);
            keypoints.push_back({{"type", static_cast<int>(type)},
                                 {"x", pixel.x},
                                 {"y", pixel.y},
                                 {"nx", keypoint.x},
                                 {"ny", keypoint.y},
                                 {"score", keypoint.score}});
        }
        people.push_back({{"id", skeleton.id}, {"keypoints", std::move(keypoints)}});
    }
    const nlohmann::json record = {
        {"frame", frame}, {"width", frameSize.width}, {"height", frameSize.height}, {"people", std::move(people)}};
    // A non-finite score cannot be JSON; it is written as null rather than failing the run.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

JsonLinesWriter::JsonLinesWriter(const std::string& path) : path(path), out(path, std::ios::trunc) {
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

void JsonLinesWriter::write(std::int64_t frame, const cv::Size& frameSize,
                            const std::vector<velk::vurko::Skeleton>& skeletons) {
    out << frameRecord(frame, frameSize, skeletons) << '\n';
    out.flush();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace demo
