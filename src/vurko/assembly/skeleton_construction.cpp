/*
 * Converts each person's limb list from heatmap pixels into keypoints placed relative to the
 * source frame. The limb ends are gathered into a map with one entry per joint,
 * addSynthesizedPoints extends that map, and jointsMapping decides which entries are written out
 * and under which type. Synthesised joints must be added before that lookup and in heatmap pixels,
 * since they pass through the same coordinate conversion as the detected ones.
 */
#include "vurko/assembly/skeleton_construction.hpp"
#include "vurko/model/layout_tables.hpp"

#include <map>

namespace velk::vurko {

namespace {

using RawMap = std::map<Joint, RawKeypoint>;

RawKeypoint blend(Joint joint, const RawKeypoint& p, float pWeight, const RawKeypoint& q, float qWeight) {
    RawKeypoint r;
    r.joint = joint;
    r.index = -1;
    r.x = pWeight * p.x + qWeight * q.x;
    r.y = pWeight * p.y + qWeight * q.y;
    r.drawPoint = cv::Point2f(0.0f, 0.0f);
    r.point3d =
        cv::Point3f(pWeight * p.point3d.x + qWeight * q.point3d.x, pWeight * p.point3d.y + qWeight * q.point3d.y,
                    pWeight * p.point3d.z + qWeight * q.point3d.z);
    r.score = pWeight * p.score + qWeight * q.score;
    return r;
}

// The forearm continued beyond the wrist by 0.28 of its length.
RawKeypoint hand(Joint joint, const RawKeypoint& wrist, const RawKeypoint& elbow) {
    // The weights sum to 1, so this is wrist + 0.28 * (wrist - elbow): wrist x 100 and elbow x 50
    // give 128 - 14 = 114. Such weights could push the score outside the range of its two sources,
    // so the mean replaces it.
    RawKeypoint r = blend(joint, wrist, 1.28f, elbow, -0.28f);
    r.score = (wrist.score + elbow.score) / 2.0f;
    return r;
}

bool has(const RawMap& map, Joint joint) { return map.count(joint) != 0; }

void addSynthesizedPoints(RawMap& map) {
    if (has(map, JOINT_NECK) && has(map, JOINT_R_HIP) && has(map, JOINT_L_HIP)) {
        // This reference survives the insertions below, because std::map does not move its
        // elements.
        const RawKeypoint& neck = map.at(JOINT_NECK);
        const RawKeypoint hipCentre = blend(JOINT_WAIST, map.at(JOINT_R_HIP), 0.5f, map.at(JOINT_L_HIP), 0.5f);
        map[JOINT_TORSO_CENTRE] = blend(JOINT_TORSO_CENTRE, neck, 0.5f, hipCentre, 0.5f);
        // With the neck at y 20 and the hip centre at y 60, the waist lands at 56.
        map[JOINT_WAIST] = blend(JOINT_WAIST, neck, 0.1f, hipCentre, 0.9f);
    }
    if (has(map, JOINT_NECK) && has(map, JOINT_NOSE)) {
        map[JOINT_UPPER_NECK] = blend(JOINT_UPPER_NECK, map.at(JOINT_NECK), 0.7f, map.at(JOINT_NOSE), 0.3f);
    }
    if (has(map, JOINT_L_WRIST) && has(map, JOINT_L_ELBOW)) {
        map[JOINT_L_HAND] = hand(JOINT_L_HAND, map.at(JOINT_L_WRIST), map.at(JOINT_L_ELBOW));
    }
    if (has(map, JOINT_R_WRIST) && has(map, JOINT_R_ELBOW)) {
        map[JOINT_R_HAND] = hand(JOINT_R_HAND, map.at(JOINT_R_WRIST), map.at(JOINT_R_ELBOW));
    }
}

}  // namespace

std::vector<Skeleton> buildSkeletons(const std::vector<std::vector<Edge>>& personEdges, cv::Size heatmapSize,
                                     cv::Size inputSize, const cv::Rect_<float>& window, std::size_t minEdges) {
    const float width = static_cast<float>(heatmapSize.width);
    const float height = static_cast<float>(heatmapSize.height);
    const float inLastColumn = static_cast<float>(inputSize.width - 1);
    const float inLastRow = static_cast<float>(inputSize.height - 1);
    const float wx = window.x / inLastColumn;
    const float wy = window.y / inLastRow;
    const float ww = (window.width - 1.0f) / inLastColumn;
    const float wh = (window.height - 1.0f) / inLastRow;

    std::vector<Skeleton> skeletons;
    for (const std::vector<Edge>& edges : personEdges) {
        if (edges.size() < minEdges) {
            continue;
        }
        RawMap raw;
        for (const Edge& edge : edges) {
            // Limbs that share a joint write the same key, so the last edge's copy stays.
            raw[edge.from.joint] = edge.from;
            raw[edge.to.joint] = edge.to;
        }
        addSynthesizedPoints(raw);

        Skeleton skeleton;
        for (const auto& [type, joint] : jointsMapping) {
            const auto found = raw.find(joint);
            if (found == raw.end()) {
                continue;
            }
            const RawKeypoint& r = found->second;
            Keypoint keypoint;
            // Adding 0.5 measures from the pixel's centre. With heatmap width 50, wx 0.1 and ww
            // 0.8, x 24.5 gives (0.5 - 0.1) / 0.8 = 0.5. Nothing is clamped, so a point outside
            // the window falls below 0 or above 1.
            keypoint.x = ((r.x + 0.5f) / width - wx) / ww;
            keypoint.y = ((r.y + 0.5f) / height - wy) / wh;
            keypoint.score = r.score;
            keypoint.point3d = r.point3d;
            skeleton.keypoints.emplace(type, keypoint);
        }
        skeleton.id = 0;
        skeletons.push_back(std::move(skeleton));
    }
    return skeletons;
}

}  // namespace velk::vurko
