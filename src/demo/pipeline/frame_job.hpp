#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "processing/context.hpp"
#include "vurko/model/pose_types.hpp"

namespace demo {

// What the reading notes about a frame right after reading it, while the
// frame is still untouched and off the loop's critical path.
struct FrameNote {
    double nextPosition = 0.0;      // the source's position after the frame: the number of the next frame
    std::uint64_t fingerprint = 0;  // of the picture as read (see pictureFingerprint)
};

// One frame on its way through the pipeline: made when the frame is read, it
// carries the frame, the network's result and the drawn picture through every
// stage in order, so a result can only meet the frame it was made from.
struct FrameJob {
    std::int64_t sequence = 0;  // the read's place among the source's reads, from 0
    bool read = false;          // the read gave a frame; a job without one carries the failed read
    cv::Mat frame;              // the frame as read: the loop draws on it once the network is done
    FrameNote note;
    // Holds the frame as context_key::image and, once the network ran, its outputs.
    velk::processing::Context result;
    std::int64_t resultOf = -1;  // the sequence of the frame the network's outputs were made from
    // Filled by the loop for the writing stage.
    std::int64_t number = 0;  // the frame's number in the outputs
    cv::Mat picture;          // the frame as drawn; empty when nothing shows it
    std::vector<velk::vurko::Skeleton> skeletons;
    std::exception_ptr error;  // what the read or a stage threw for this frame: thrown where the job is taken
};

}  // namespace demo
