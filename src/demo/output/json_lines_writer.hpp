#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "vurko/model/pose_types.hpp"

namespace demo {

// One frame as a single JSON line (without the newline):
// {"frame":n,"width":W,"height":H,"people":[{"id":i,"keypoints":[{"type":t,"x":px,"y":py,"nx":fx,"ny":fy,"score":s}]}]}
std::string frameRecord(std::int64_t frame, const cv::Size& frameSize,
                        const std::vector<velk::vurko::Skeleton>& skeletons);

// JSON Lines output, each line handed to the system as it is done so a
// killed run keeps each finished frame. The file always ends with a whole
// record: a line the system takes only in part (a full disk) is cut off again.
class JsonLinesWriter {
public:
    // Checks that path can be written; the file is created (or a regular
    // file truncated) only with the first record, so a run that ends before
    // its first frame leaves an existing file as it was. Throws
    // std::runtime_error("cannot write <path>: <reason>").
    explicit JsonLinesWriter(const std::string& path);
    ~JsonLinesWriter();
    JsonLinesWriter(const JsonLinesWriter&) = delete;
    JsonLinesWriter& operator=(const JsonLinesWriter&) = delete;

    // Throws std::runtime_error("cannot write <path>: <reason>") when the
    // line cannot be written whole.
    void write(std::int64_t frame, const cv::Size& frameSize, const std::vector<velk::vurko::Skeleton>& skeletons);

private:
    std::string path;
    int descriptor = -1;
    long long whole = 0;  // bytes of complete records written
};

}  // namespace demo
