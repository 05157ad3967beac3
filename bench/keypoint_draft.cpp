// A first draft of keypoint annotations for frames of the shared media, to be
// corrected by eye: the people the assembly finds with sensitive settings (at
// least three limbs), as the 17 COCO points in frame pixels, the eyes and ears
// taken from the best eye and ear limbs that leave the person's nose (or, for
// an ear without an eye, its shoulder). Writes one JSON object to stdout:
//   {"images": [{"id", "file", "frame", "width", "height"}],
//    "annotations": [{"image_id", "keypoints": [x, y, v] * 17, "bbox": [x, y, w, h]}]}
// v is 2 for a drafted point, 0 for none. The draft is no annotation: every
// point needs checking on the picture.
//
//   keypoint_draft MEDIA_NAME:FRAME[,FRAME...] ...
#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "real_network_maps.hpp"
#include "shared_paths.hpp"
#include "vurko/assembly/limb_grouping.hpp"
#include "vurko/assembly/limb_scoring.hpp"
#include "vurko/assembly/peak_detection.hpp"
#include "vurko/model/context_keys.hpp"
#include "vurko/model/layout_tables.hpp"

namespace {

using namespace velk::vurko;

// The drafting settings: low thresholds, people from three limbs.
constexpr double kDraftPeakThreshold = 0.1;
constexpr float kDraftLimbThreshold = 0.05f;
constexpr std::size_t kDraftMinLimbs = 3;

// COCO point order, as network channels.
const std::array<Joint, 17> kCocoJoints = {
    JOINT_NOSE,       JOINT_L_EYE,   JOINT_R_EYE,   JOINT_L_EAR,   JOINT_R_EAR,   JOINT_L_SHOULDER,
    JOINT_R_SHOULDER, JOINT_L_ELBOW, JOINT_R_ELBOW, JOINT_L_WRIST, JOINT_R_WRIST, JOINT_L_HIP,
    JOINT_R_HIP,      JOINT_L_KNEE,  JOINT_R_KNEE,  JOINT_L_ANKLE, JOINT_R_ANKLE};

// The limb of the layout's table between two joints, in either direction.
int limbBetween(Joint a, Joint b) {
    const auto& limbs = limbTable();
    for (std::size_t l = 0; l < limbs.size(); ++l) {
        if ((limbs[l].first == a && limbs[l].second == b) || (limbs[l].first == b && limbs[l].second == a)) {
            return static_cast<int>(l);
        }
    }
    throw std::logic_error("no limb between these joints");
}

struct Placed {
    cv::Point2f position;  // heatmap pixels
    int index = -1;
};

// The best edge of limb that leaves candidate from, or none.
Placed bestFrom(const std::vector<std::vector<Edge>>& limbEdges, int limb, int from) {
    Placed best;
    double score = -1.0;
    for (const Edge& edge : limbEdges[limb]) {
        if (edge.from.index == from && edge.score > score) {
            score = edge.score;
            best = {{edge.to.x, edge.to.y}, edge.to.index};
        }
    }
    return best;
}

cv::Mat readFrame(const std::string& media, int frame) {
    const std::string path = pose_test::mediaPath(media);
    if (media.size() > 4 && media.substr(media.size() - 4) == ".png") {
        return cv::imread(path, cv::IMREAD_COLOR);
    }
    cv::VideoCapture capture(path);
    cv::Mat image;
    for (int i = 0; i <= frame; ++i) {
        if (!capture.read(image)) return cv::Mat();
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: keypoint_draft MEDIA_NAME:FRAME[,FRAME...] ...\n";
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::cout << usage;
        return 0;
    }
    if (argc < 2) {
        std::cerr << usage;
        return 2;
    }
    const std::string ir =
        pose_test::sharedPath("models/human-pose-estimation-0001/FP16-INT8/human-pose-estimation-0001");
    pose_test::RealPoseNetwork network(ir + ".xml", ir + ".bin");
    nlohmann::json images = nlohmann::json::array();
    nlohmann::json annotations = nlohmann::json::array();
    int imageId = 0;
    for (int a = 1; a < argc; ++a) {
        const std::string argument = argv[a];
        const std::size_t colon = argument.find(':');
        const std::string media = argument.substr(0, colon);
        std::vector<int> frames = {0};
        if (colon != std::string::npos) {
            frames.clear();
            std::size_t start = colon + 1;
            while (start <= argument.size()) {
                const std::size_t comma = argument.find(',', start);
                frames.push_back(std::stoi(argument.substr(start, comma - start)));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
        for (const int frameNumber : frames) {
            const cv::Mat frame = readFrame(media, frameNumber);
            if (frame.empty()) {
                std::cerr << "keypoint_draft: no frame " << frameNumber << " in " << media << "\n";
                return 1;
            }
            ++imageId;
            images.push_back({{"id", imageId},
                              {"file", media},
                              {"frame", frameNumber},
                              {"width", frame.cols},
                              {"height", frame.rows}});
            velk::processing::Context context = network.contextFor(frame);
            const auto heatmaps = velk::processing::get(context, context_key::heatmaps);
            const auto pafs = velk::processing::get(context, context_key::pafs);
            const cv::Rect_<float> window = velk::processing::get(context, context_key::window);
            const cv::Size input = velk::processing::get(context, context_key::networkInput).size();
            const cv::Size maps = heatmaps->front().size();
            const auto candidates = findJointCandidates(*heatmaps, 18, kDraftPeakThreshold);
            const auto limbEdges = scoreLimbs(limbTable(), *pafs, candidates, kDraftLimbThreshold);
            const auto persons = groupLimbsIntoPersons(limbEdges, chainGroupTable(),
                                                       static_cast<int>(candidates[JOINT_NECK].peaks.size()));
            // Heatmap pixels to frame pixels, as the skeleton construction maps them.
            const auto toFrame = [&](cv::Point2f p) {
                const float wx = window.x / static_cast<float>(input.width - 1);
                const float ww = (window.width - 1.0f) / static_cast<float>(input.width - 1);
                const float wy = window.y / static_cast<float>(input.height - 1);
                const float wh = (window.height - 1.0f) / static_cast<float>(input.height - 1);
                return cv::Point2f(
                    ((p.x + 0.5f) / static_cast<float>(maps.width) - wx) / ww * static_cast<float>(frame.cols),
                    ((p.y + 0.5f) / static_cast<float>(maps.height) - wy) / wh * static_cast<float>(frame.rows));
            };
            for (const auto& edges : persons) {
                if (edges.size() < kDraftMinLimbs) continue;
                std::map<Joint, Placed> joints;
                for (const Edge& edge : edges) {
                    joints[edge.from.joint] = {{edge.from.x, edge.from.y}, edge.from.index};
                    joints[edge.to.joint] = {{edge.to.x, edge.to.y}, edge.to.index};
                }
                // The face: nose to eyes, eyes to ears, shoulders to ears.
                const auto face = [&](Joint joint, Joint fromJoint) {
                    const auto from = joints.find(fromJoint);
                    if (joints.count(joint) != 0 || from == joints.end()) return;
                    const Placed placed = bestFrom(limbEdges, limbBetween(fromJoint, joint), from->second.index);
                    if (placed.index >= 0) joints[joint] = placed;
                };
                face(JOINT_R_EYE, JOINT_NOSE);
                face(JOINT_L_EYE, JOINT_NOSE);
                face(JOINT_R_EAR, JOINT_R_EYE);
                face(JOINT_L_EAR, JOINT_L_EYE);
                face(JOINT_R_EAR, JOINT_R_SHOULDER);
                face(JOINT_L_EAR, JOINT_L_SHOULDER);
                nlohmann::json keypoints = nlohmann::json::array();
                float left = 1e9f, top = 1e9f, right = -1e9f, bottom = -1e9f;
                for (const Joint joint : kCocoJoints) {
                    const auto found = joints.find(joint);
                    if (found == joints.end()) {
                        keypoints.insert(keypoints.end(), {0, 0, 0});
                        continue;
                    }
                    const cv::Point2f p = toFrame(found->second.position);
                    const float x = std::round(p.x * 10.0f) / 10.0f;
                    const float y = std::round(p.y * 10.0f) / 10.0f;
                    keypoints.insert(keypoints.end(), {x, y, 2});
                    left = std::min(left, x);
                    top = std::min(top, y);
                    right = std::max(right, x);
                    bottom = std::max(bottom, y);
                }
                annotations.push_back({{"image_id", imageId},
                                       {"keypoints", keypoints},
                                       {"bbox", {left, top, right - left, bottom - top}}});
            }
        }
    }
    std::cout << nlohmann::json{{"images", images}, {"annotations", annotations}}.dump(1) << "\n";
    return 0;
}
