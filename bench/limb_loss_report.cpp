// Where the assembly loses elbows and wrists that the network's maps show,
// stage by stage, and what limb completion gives back. Runs the real network
// on shared pictures and clips (all frames) and prints one table per input
// and one for all of them; with --draw DIR it also writes, for every picture,
// DIR/NAME.png: the skeletons without completion on the left, with it on the
// right, the joints completion added ringed.
//
//   limb_loss_report [--min-limbs N] [--draw DIR] [MEDIA_NAME ...]
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "real_network_maps.hpp"
#include "shared_paths.hpp"
#include "vurko/assembly/limb_completion.hpp"
#include "vurko/assembly/limb_grouping.hpp"
#include "vurko/assembly/limb_scoring.hpp"
#include "vurko/assembly/peak_detection.hpp"
#include "vurko/assembly/skeleton_construction.hpp"
#include "vurko/model/context_keys.hpp"
#include "vurko/model/layout_tables.hpp"

namespace {

using namespace velk::vurko;
using MapList = std::shared_ptr<std::vector<cv::Mat>>;

// The material with people whose arms show.
const std::vector<std::string> kDefaultMedia = {
    "img_group_3p_upperbody.png",  "img_classroom_4p_seated.png", "img_store_aisle_3p_occl_edgecut.png",
    "clip_group_3p_upperbody.mp4", "clip_store_aisle_3p.mp4",     "clip_corridor_walk_2p.mp4"};

// One arm joint and the joint its limb comes from.
struct ArmLink {
    Joint parent;
    Joint joint;
    int limb;   // limb table index, parent to joint
    int group;  // chain group of the arm
};
const std::array<ArmLink, 4> kArmLinks = {{{JOINT_R_SHOULDER, JOINT_R_ELBOW, 7, 2},
                                           {JOINT_R_ELBOW, JOINT_R_WRIST, 8, 2},
                                           {JOINT_L_SHOULDER, JOINT_L_ELBOW, 11, 3},
                                           {JOINT_L_ELBOW, JOINT_L_WRIST, 12, 3}}};

// Why a skeleton lacks an arm joint, in the order the stages run.
enum Fate {
    NotOnMaps,           // no heatmap value of 0.1 within reach
    WeakPeak,            // a value of 0.1 to 0.3 within reach: below the peak threshold
    WeakPeakWithLine,    // the same, and the line from the parent to it scores above 0.2
    LineTooWeak,         // candidates within reach, but no line from the parent scores above 0.2
    NoHypothesis,        // a line scores, but no chain of the person's hypotheses extends its chain with it
    OtherSkeleton,       // chain choice: the extended chain lost, the joint went to another skeleton
    DroppedPerson,       // chain choice: a chain of a person with too few limbs took it
    Unclaimed,           // chain choice: the extended chain lost and the joint went nowhere
    LostInConstruction,  // chosen, yet missing from the skeleton
    ShoulderMissing,     // (elbow) the shoulder it hangs from is missing itself
    ElbowMissing,        // (wrist) the elbow it hangs from is missing itself
    FateCount
};
const char* const kFateNames[FateCount] = {
    "not on the maps (no value >= 0.1 in reach)",
    "peak detection: only a peak of 0.1-0.3 in reach",
    "peak detection: the same, with a line above 0.2",
    "limb scoring: no line from the parent above 0.2",
    "chain hypotheses: no chain extends with the line",
    "chain choice: another skeleton holds the joint",
    "chain choice: a person below the limb count took it",
    "chain choice: the joint went to nobody",
    "final construction",
    "(elbow) its shoulder is missing",
    "(wrist) its elbow is missing",
};

struct Tally {
    long frames = 0;
    long skeletons = 0;
    long joints = 0;           // network joints (neck counted once) over all skeletons
    long armJoints = 0;        // elbows and wrists
    long completedJoints = 0;  // the same two with completion
    long completedArmJoints = 0;
    long completedSkeletons = 0;
    std::array<long, FateCount> lost{};
    std::array<long, FateCount> recovered{};  // of those, given back by completion

    void add(const Tally& o) {
        frames += o.frames;
        skeletons += o.skeletons;
        joints += o.joints;
        armJoints += o.armJoints;
        completedJoints += o.completedJoints;
        completedArmJoints += o.completedArmJoints;
        completedSkeletons += o.completedSkeletons;
        for (int f = 0; f < FateCount; ++f) {
            lost[f] += o.lost[f];
            recovered[f] += o.recovered[f];
        }
    }
};

using CandidateKey = std::pair<int, int>;

std::map<Joint, RawKeypoint> jointsOf(const std::vector<Edge>& edges) {
    std::map<Joint, RawKeypoint> joints;
    for (const Edge& e : edges) {
        joints[e.from.joint] = e.from;
        joints[e.to.joint] = e.to;
    }
    return joints;
}

bool isArm(Joint j) { return j == JOINT_R_ELBOW || j == JOINT_R_WRIST || j == JOINT_L_ELBOW || j == JOINT_L_WRIST; }

// The largest heatmap value within radius of centre, and where it is.
float largestNear(const cv::Mat& map, cv::Point2f centre, float radius, cv::Point2f& where) {
    float largest = 0.0f;
    for (int y = 0; y < map.rows; ++y) {
        for (int x = 0; x < map.cols; ++x) {
            const float dx = static_cast<float>(x) - centre.x;
            const float dy = static_cast<float>(y) - centre.y;
            if (dx * dx + dy * dy <= radius * radius) {
                if (map.at<float>(y, x) > largest) {
                    largest = map.at<float>(y, x);
                    where = cv::Point2f(static_cast<float>(x), static_cast<float>(y));
                }
            }
        }
    }
    return largest;
}

// One frame's assembly, kept stage by stage.
struct Assembly {
    std::vector<JointCandidates> candidates;
    std::vector<std::vector<Edge>> limbEdges;
    std::vector<std::vector<Edge>> persons;
    std::vector<std::vector<Edge>> completed;
};

Assembly assemble(const std::vector<cv::Mat>& heatmaps, const std::vector<cv::Mat>& pafs, std::size_t minEdges) {
    Assembly a;
    a.candidates = findJointCandidates(heatmaps, static_cast<int>(heatmaps.size()) - 1);
    a.limbEdges = scoreLimbs(limbTable(), pafs, a.candidates);
    a.persons =
        groupLimbsIntoPersons(a.limbEdges, chainGroupTable(), static_cast<int>(a.candidates[JOINT_NECK].peaks.size()));
    a.completed = a.persons;
    completeLimbs(a.limbEdges, chainGroupTable(), a.completed, minEdges);
    return a;
}

Fate fateOf(const Assembly& a, const std::vector<cv::Mat>& heatmaps, const std::vector<cv::Mat>& pafs,
            std::size_t person, const ArmLink& link, const std::map<Joint, RawKeypoint>& has, std::size_t minEdges) {
    const std::vector<Edge>& chosen = a.persons[person];
    const RawKeypoint& parent = has.at(link.parent);
    const RawKeypoint& neck = has.at(JOINT_NECK);
    // Reach: an upper arm or a forearm is at most about two and a half times
    // the neck-shoulder distance, which sets the person's scale.
    float shoulderWidth = 1.0f;
    for (Joint side : {JOINT_R_SHOULDER, JOINT_L_SHOULDER}) {
        if (has.count(side)) {
            shoulderWidth = std::max(shoulderWidth, std::hypot(has.at(side).x - neck.x, has.at(side).y - neck.y));
        }
    }
    const float reach = std::max(3.0f, 2.5f * shoulderWidth);
    std::vector<const Edge*> lines;
    for (const Edge& e : a.limbEdges[static_cast<std::size_t>(link.limb)]) {
        if (e.from.index == parent.index) {
            lines.push_back(&e);
        }
    }
    if (lines.empty()) {
        const cv::Point2f from(parent.x, parent.y);
        cv::Point2f where = from;
        const float largest = largestNear(heatmaps[link.joint], from, reach, where);
        if (largest >= static_cast<float>(kPeakThreshold)) return LineTooWeak;
        if (largest < 0.1f) return NotOnMaps;
        const std::size_t field = 2 * static_cast<std::size_t>(link.limb);
        const bool line = where != from && scoreLimb(pafs[field], pafs[field + 1], from, where) > kLimbAcceptScore;
        return line ? WeakPeakWithLine : WeakPeak;
    }
    const Edge* best = lines.front();
    for (const Edge* e : lines) {
        if (e->score > best->score) best = e;
    }
    // The person's chosen chain of this arm, extended by the best line.
    std::vector<int> wanted;
    const auto& group = chainGroupTable()[static_cast<std::size_t>(link.group)];
    for (const Edge& e : chosen) {
        for (int limb : group) {
            if (limbTable()[static_cast<std::size_t>(limb)] == std::make_pair(e.from.joint, e.to.joint)) {
                wanted.push_back(e.id);
            }
        }
    }
    wanted.push_back(best->id);
    bool hypothesised = false;
    for (const auto& chain : enumerateChains(a.limbEdges, group, neck.index)) {
        std::vector<int> ids;
        for (const Edge& e : chain) ids.push_back(e.id);
        hypothesised = hypothesised || ids == wanted;
    }
    if (!hypothesised) return NoHypothesis;
    const CandidateKey target{best->to.joint, best->to.index};
    bool byDropped = false;
    for (std::size_t p = 0; p < a.persons.size(); ++p) {
        if (p == person) continue;
        for (const Edge& e : a.persons[p]) {
            const bool holds = CandidateKey{e.to.joint, e.to.index} == target;
            if (holds && a.persons[p].size() >= minEdges) return OtherSkeleton;
            byDropped = byDropped || holds;
        }
    }
    for (const Edge& e : chosen) {
        if (CandidateKey{e.to.joint, e.to.index} == target) return LostInConstruction;
    }
    return byDropped ? DroppedPerson : Unclaimed;
}

Tally account(const Assembly& a, const std::vector<cv::Mat>& heatmaps, const std::vector<cv::Mat>& pafs,
              std::size_t minEdges) {
    Tally t;
    t.frames = 1;
    for (std::size_t p = 0; p < a.persons.size(); ++p) {
        if (a.persons[p].size() < minEdges) continue;
        const auto has = jointsOf(a.persons[p]);
        const auto completedHas = jointsOf(a.completed[p]);
        ++t.skeletons;
        ++t.completedSkeletons;
        t.joints += static_cast<long>(has.size());
        t.completedJoints += static_cast<long>(completedHas.size());
        for (const auto& [joint, k] : has) t.armJoints += isArm(joint);
        for (const auto& [joint, k] : completedHas) t.completedArmJoints += isArm(joint);
        for (const ArmLink& link : kArmLinks) {
            if (has.count(link.joint)) continue;
            const Fate missingParent =
                link.parent == JOINT_R_SHOULDER || link.parent == JOINT_L_SHOULDER ? ShoulderMissing : ElbowMissing;
            const Fate fate =
                has.count(link.parent) ? fateOf(a, heatmaps, pafs, p, link, has, minEdges) : missingParent;
            ++t.lost[fate];
            t.recovered[fate] += completedHas.count(link.joint) != 0;
        }
    }
    return t;
}

void print(const std::string& name, const Tally& t) {
    const auto perSkeleton = [](long n, long skeletons) {
        return skeletons ? static_cast<double>(n) / skeletons : 0.0;
    };
    std::printf("%s: %ld frames, skeletons per frame %.2f (with completion %.2f)\n", name.c_str(), t.frames,
                t.frames ? static_cast<double>(t.skeletons) / t.frames : 0.0,
                t.frames ? static_cast<double>(t.completedSkeletons) / t.frames : 0.0);
    std::printf("  joints per skeleton %.2f -> %.2f, elbows and wrists per skeleton %.2f -> %.2f\n",
                perSkeleton(t.joints, t.skeletons), perSkeleton(t.completedJoints, t.completedSkeletons),
                perSkeleton(t.armJoints, t.skeletons), perSkeleton(t.completedArmJoints, t.completedSkeletons));
    long total = 0;
    for (int f = 0; f < FateCount; ++f) total += t.lost[f];
    std::printf("  elbows and wrists missing: %ld\n", total);
    for (int f = 0; f < FateCount; ++f) {
        if (t.lost[f] != 0) {
            std::printf("    %-54s %5ld  (completion gives back %ld)\n", kFateNames[f], t.lost[f], t.recovered[f]);
        }
    }
}

// Skeleton lines in frame pixels; joints in added are ringed.
void drawSkeletons(cv::Mat& image, const std::vector<Skeleton>& skeletons,
                   const std::vector<std::set<JointType>>& added) {
    for (std::size_t s = 0; s < skeletons.size(); ++s) {
        const auto& keypoints = skeletons[s].keypoints;
        const auto at = [&](JointType t) {
            return cv::Point(cvRound(keypoints.at(t).x * static_cast<float>(image.cols)),
                             cvRound(keypoints.at(t).y * static_cast<float>(image.rows)));
        };
        for (const auto& [a, b] : connections) {
            if (keypoints.count(a) && keypoints.count(b)) {
                cv::line(image, at(a), at(b), cv::Scalar(0, 255, 255), 2, cv::LINE_AA);
            }
        }
        for (const auto& [type, k] : keypoints) {
            cv::circle(image, at(type), 3, cv::Scalar(0, 0, 255), cv::FILLED, cv::LINE_AA);
            if (s < added.size() && added[s].count(type)) {
                cv::circle(image, at(type), 8, cv::Scalar(255, 0, 255), 2, cv::LINE_AA);
            }
        }
    }
}

void drawBeforeAfter(const std::string& path, const cv::Mat& frame, const Assembly& a, const cv::Size& mapSize,
                     const cv::Size& inputSize, const cv::Rect_<float>& window, std::size_t minEdges) {
    cv::Mat before = frame.clone();
    cv::Mat after = frame.clone();
    const std::vector<Skeleton> plain = buildSkeletons(a.persons, mapSize, inputSize, window, minEdges);
    const std::vector<Skeleton> completed = buildSkeletons(a.completed, mapSize, inputSize, window, minEdges);
    std::vector<std::set<JointType>> added;
    for (std::size_t s = 0; s < completed.size() && s < plain.size(); ++s) {
        added.emplace_back();
        for (const auto& [type, k] : completed[s].keypoints) {
            if (!plain[s].keypoints.count(type)) added.back().insert(type);
        }
    }
    drawSkeletons(before, plain, {});
    drawSkeletons(after, completed, added);
    cv::Mat both;
    cv::hconcat(before, after, both);
    cv::imwrite(path, both);
}

}  // namespace

int main(int argc, char** argv) {
    std::string drawDir;
    std::size_t minEdges = kMinSkeletonEdges;
    std::vector<std::string> media;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--draw" && i + 1 < argc) {
            drawDir = argv[++i];
        } else if (arg == "--min-limbs" && i + 1 < argc) {
            const int limbs = std::atoi(argv[++i]);
            if (limbs < 1 || limbs > 19) {
                std::cerr << "limb_loss_report: --min-limbs must be between 1 and 19\n";
                return 2;
            }
            minEdges = static_cast<std::size_t>(limbs);
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << "usage: limb_loss_report [--min-limbs N] [--draw DIR] [MEDIA_NAME ...]\n";
            return 2;
        } else {
            media.push_back(arg);
        }
    }
    if (media.empty()) media = kDefaultMedia;
    try {
        pose_test::RealPoseNetwork network(pose_test::irXml(), pose_test::irBin());
        Tally all;
        for (const std::string& name : media) {
            cv::VideoCapture capture(pose_test::mediaPath(name));
            if (!capture.isOpened()) {
                std::cerr << "limb_loss_report: cannot open " << name << "\n";
                return 1;
            }
            Tally tally;
            cv::Mat frame;
            while (capture.read(frame) && !frame.empty()) {
                // The shared network description expects blue-green-red input
                // (the program's packed model is rewritten for red-green-blue),
                // and the helper swaps to red-green-blue, so hand it the swap.
                cv::Mat swapped;
                cv::cvtColor(frame, swapped, cv::COLOR_BGR2RGB);
                velk::processing::Context context = network.contextFor(swapped);
                const MapList heatmaps = velk::processing::get(context, context_key::heatmaps);
                const MapList pafs = velk::processing::get(context, context_key::pafs);
                const Assembly a = assemble(*heatmaps, *pafs, minEdges);
                tally.add(account(a, *heatmaps, *pafs, minEdges));
                if (!drawDir.empty() && name.rfind("img_", 0) == 0) {
                    const cv::Mat input = velk::processing::get(context, context_key::networkInput);
                    const auto window = velk::processing::get(context, context_key::window);
                    drawBeforeAfter(drawDir + "/" + name.substr(0, name.rfind('.')) + ".png", frame, a,
                                    heatmaps->front().size(), input.size(), window, minEdges);
                }
            }
            print(name, tally);
            all.add(tally);
        }
        print("all", all);
    } catch (const std::exception& e) {
        std::cerr << "limb_loss_report: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
