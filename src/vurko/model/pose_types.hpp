#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <opencv2/core/types.hpp>

namespace velk::vurko {

// Body points in the order of the network's keypoint heatmap channels (0-17),
// plus the points the skeleton assembly synthesizes (19-23). 18 is unused.
enum Joint : std::int32_t {
    JOINT_NOSE = 0,
    JOINT_NECK = 1,
    JOINT_R_SHOULDER = 2,
    JOINT_R_ELBOW = 3,
    JOINT_R_WRIST = 4,
    JOINT_L_SHOULDER = 5,
    JOINT_L_ELBOW = 6,
    JOINT_L_WRIST = 7,
    JOINT_R_HIP = 8,
    JOINT_R_KNEE = 9,
    JOINT_R_ANKLE = 10,
    JOINT_L_HIP = 11,
    JOINT_L_KNEE = 12,
    JOINT_L_ANKLE = 13,
    JOINT_R_EYE = 14,
    JOINT_L_EYE = 15,
    JOINT_R_EAR = 16,
    JOINT_L_EAR = 17,
    JOINT_TORSO_CENTRE = 19,
    JOINT_WAIST = 20,
    JOINT_UPPER_NECK = 21,
    JOINT_R_HAND = 22,
    JOINT_L_HAND = 23,
};

// The joints of an output skeleton. Left and right are the person's own sides.
enum JointType : std::int32_t {
    JOINT_TYPE_HEAD = 1,
    JOINT_TYPE_UPPER_NECK = 2,
    JOINT_TYPE_TORSO_CENTRE = 3,
    JOINT_TYPE_WAIST = 4,
    JOINT_TYPE_LEFT_ROOT = 5,  // left arm chain root, at the neck
    JOINT_TYPE_L_SHOULDER = 6,
    JOINT_TYPE_L_ELBOW = 7,
    JOINT_TYPE_L_WRIST = 8,
    JOINT_TYPE_L_HAND = 9,
    JOINT_TYPE_RIGHT_ROOT = 11,  // right arm chain root, at the neck
    JOINT_TYPE_R_SHOULDER = 12,
    JOINT_TYPE_R_ELBOW = 13,
    JOINT_TYPE_R_WRIST = 14,
    JOINT_TYPE_R_HAND = 15,
    JOINT_TYPE_L_HIP = 17,
    JOINT_TYPE_L_KNEE = 18,
    JOINT_TYPE_L_ANKLE = 19,
    JOINT_TYPE_R_HIP = 21,
    JOINT_TYPE_R_KNEE = 22,
    JOINT_TYPE_R_ANKLE = 23,
};

// One joint candidate in heatmap pixels (pixel centres at integer values).
struct RawKeypoint {
    Joint joint = JOINT_NOSE;
    std::int32_t index = 0;  // position in its channel's candidate list; -1 when synthesized
    float x = 0.0f;
    float y = 0.0f;
    cv::Point2f drawPoint;  // only the hypothesis debug view reads it
    cv::Point3f point3d;
    float score = 0.0f;
};

// One scored limb candidate; id is unique within a frame.
struct Edge {
    Edge(const RawKeypoint& from, const RawKeypoint& to, double score, std::int32_t id)
        : from(from), to(to), score(score), id(id) {}

    RawKeypoint from;
    RawKeypoint to;
    double score;
    std::int32_t id;
};

// One output joint; x and y are fractions of the source frame's width and height.
struct Keypoint {
    float x = 0.0f;
    float y = 0.0f;
    float score = 0.0f;
    cv::Point3f point3d;
};

// One person: the joints that were found, and the tracking id (1 or more once tracked).
struct Skeleton {
    std::map<JointType, Keypoint> keypoints;
    std::int32_t id = 0;
};

}  // namespace velk::vurko
