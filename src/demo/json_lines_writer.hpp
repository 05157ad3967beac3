#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "vurko/model/pose_types.hpp"

namespace demo {

// One frame as a single JSON line (without the newline):
// {"frame":n,"width":W,"height":H,"people":[{"id":i,"keypoints":[{"type":t,"x":px,"y":py,"nx":fx,"ny":fy,"score":s}]}]}
std::string frameRecord(std::int64_t frame, const cv::Size& frameSize,
                        const std::vector<velk::vurko::Skeleton>& skeletons);

// JSON Lines output, flushed after every line so a killed run keeps each finished frame.
class JsonLinesWriter {
public:
    // Throws std::runtime_error("cannot write <path>").
    explicit JsonLinesWriter(const std::string& path);

    // Throws std::runtime_error when the line cannot be written.
    void write(std::int64_t frame, const cv::Size& frameSize, const std::vector<velk::vurko::Skeleton>& skeletons);

private:
    std::string path;
    std::ofstream out;
};

}  // namespace demo
