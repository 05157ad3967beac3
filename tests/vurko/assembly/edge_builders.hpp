#pragma once

#include "vurko/model/pose_types.hpp"

namespace velk::vurko::test {

inline RawKeypoint keypoint(Joint joint, int index, float x = 0.0f, float y = 0.0f, float score = 0.5f) {
    RawKeypoint k;
    k.joint = joint;
    k.index = index;
    k.x = x;
    k.y = y;
    k.score = score;
    return k;
}

// An edge between candidate fromIndex of joint a and toIndex of joint b.
inline Edge edge(Joint a, int fromIndex, Joint b, int toIndex, double score, int id) {
    return Edge(keypoint(a, fromIndex), keypoint(b, toIndex), score, id);
}

// An edge that only matters by its id and score.
inline Edge scoredEdge(double score, int id) { return edge(JOINT_NECK, 0, JOINT_R_SHOULDER, 0, score, id); }

}  // namespace velk::vurko::test
