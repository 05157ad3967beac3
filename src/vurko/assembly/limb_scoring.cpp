/*
 * Turns pairs of joint candidates into scored limb edges by walking the straight line between them
 * through the limb's two field maps and averaging how well the field points along it. scoreLimbs
 * checks a limb's maps and candidates once and then runs the unchecked lineScore on the pairs;
 * scoreLimb is the checked entry for a single pair. Both rely on the map being a rectangle: with
 * the two ends inside, the samples between them are inside too.
 */
#include "vurko/assembly/limb_scoring.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velk::vurko {

namespace {

// The divisions by 10.0f in lineScore belong to this count and must change with it.
constexpr int kSamples = 10;
constexpr float kGoodSample = 0.1f;
// Pushes down lines that leave the limb part of the way: seven samples of 0.9 and three bad ones
// give (6.3 - 1.5) / 10 = 0.48.
constexpr float kOffLimbPenalty = -0.5f;

RawKeypoint candidateKeypoint(Joint joint, int index, const JointCandidates& list) {
    RawKeypoint keypoint;
    keypoint.joint = joint;
    // The place in the candidate list identifies the candidate: grouping joins two edges when the
    // end index of one equals the start index of the next.
    keypoint.index = index;
    keypoint.x = list.positions[index].x;
    keypoint.y = list.positions[index].y;
    keypoint.drawPoint = cv::Point2f(0.0f, 0.0f);
    keypoint.point3d = cv::Point3f(0.0f, 0.0f, 0.0f);
    keypoint.score = list.scores[index];
    return keypoint;
}

bool insideMap(const cv::Mat& map, const cv::Point_<float>& p) {
    // The last row and column are included, so in a map 46 wide x may reach 45.0 but not 45.2. A
    // NaN coordinate counts as outside.
    return p.x >= 0.0f && p.y >= 0.0f && p.x <= static_cast<float>(map.cols - 1) &&
           p.y <= static_cast<float>(map.rows - 1);
}

// v, or the penalty when v is below 0.1; chosen by bit mask because on
// crowded frames good and bad samples alternate unpredictably and a branch
// costs more than the whole sample.
inline float offLimbOr(float v) {
    std::uint32_t value;
    std::uint32_t penalty;
    const float penaltyValue = kOffLimbPenalty;
    std::memcpy(&value, &v, sizeof value);
    std::memcpy(&penalty, &penaltyValue, sizeof penalty);
    // 0u - 1 sets all 32 bits and 0u - 0 leaves them clear, so the mask takes either the penalty
    // or the value whole. A NaN sample compares false, stays NaN and makes the whole score NaN.
    const std::uint32_t bad = 0u - static_cast<std::uint32_t>(v < kGoodSample);
    const std::uint32_t chosen = (penalty & bad) | (value & ~bad);
    float result;
    std::memcpy(&result, &chosen, sizeof result);
    return result;
}

// scoreLimb without its checks, for callers that have made them once.
float lineScore(const cv::Mat& xMap, const cv::Mat& yMap, const cv::Point_<float>& pA, const cv::Point_<float>& pB) {
    // From (10, 20) to (20, 20) the step is (1, 0) and the samples fall on columns 10 to 19: pA is
    // read, pB is not. Equal ends would give length 0 and a NaN direction, so callers have to
    // exclude them.
    const cv::Point_<float> step = (pB - pA) / 10.0f;
    const float length = std::sqrt(step.x * step.x + step.y * step.y);
    const cv::Point_<float> direction(step.x / length, step.y / length);

    // Row strides in bytes, taken per map, so that maps with padded rows or cut from a larger Mat
    // are read correctly.
    const std::size_t xStep = xMap.step[0];
    const std::size_t yStep = yMap.step[0];
    float sum = 0.0f;
    cv::Point_<float> sample = pA;
    for (int k = 0; k < kSamples; ++k) {
        // cvRound rounds halves to the even neighbour (default rounding mode).
        const int column = cvRound(sample.x);
        const std::size_t row = static_cast<std::size_t>(cvRound(sample.y));
        const float x = reinterpret_cast<const float*>(xMap.data + row * xStep)[column];
        const float y = reinterpret_cast<const float*>(yMap.data + row * yStep)[column];
        const float v = x * direction.x + y * direction.y;
        sum += offLimbOr(v);
        sample += step;
    }
    return sum / 10.0f;
}

}  // namespace

float scoreLimb(const cv::Mat& xMap, const cv::Mat& yMap, const cv::Point_<float>& pA, const cv::Point_<float>& pB) {
    if (xMap.type() != CV_32FC1 || yMap.type() != CV_32FC1 || xMap.size() != yMap.size()) {
        throw std::invalid_argument("limb field maps must be two single-channel float maps of one size");
    }
    if (!insideMap(xMap, pA) || !insideMap(xMap, pB)) {
        throw std::invalid_argument("limb end lies outside the field maps");
    }
    if (pA == pB) {
        throw std::invalid_argument("limb ends coincide");
    }
    return lineScore(xMap, yMap, pA, pB);
}

std::vector<std::vector<Edge>> scoreLimbs(const std::vector<std::pair<Joint, Joint>>& limbs,
                                          const std::vector<cv::Mat>& pafs,
                                          const std::vector<JointCandidates>& candidates, float acceptScore) {
    if (pafs.size() < 2 * limbs.size()) {
        throw std::runtime_error("pafs holds " + std::to_string(pafs.size()) + " maps; " +
                                 std::to_string(2 * limbs.size()) + " are needed");
    }
    std::vector<std::vector<Edge>> edges(limbs.size());
    // Runs on across limbs, so an id names one edge of the whole frame; the chain choice finds
    // conflicts between persons by shared ids.
    int nextId = 0;
    for (std::size_t limb = 0; limb < limbs.size(); ++limb) {
        const Joint a = limbs[limb].first;
        const Joint b = limbs[limb].second;
        if (a < 0 || b < 0 || static_cast<std::size_t>(a) >= candidates.size() ||
            static_cast<std::size_t>(b) >= candidates.size()) {
            throw std::runtime_error("limb " + std::to_string(limb) + " joins a joint without candidate list");
        }
        const JointCandidates& first = candidates[a];
        const JointCandidates& second = candidates[b];
        const cv::Mat& xMap = pafs[2 * limb];
        const cv::Mat& yMap = pafs[2 * limb + 1];
        // The limb keeps its empty list, so edges stays indexed by limb number.
        if (first.positions.empty() || second.positions.empty()) {
            continue;
        }
        // Checked once per limb so that the pair loop can read without checks.
        if (xMap.type() != CV_32FC1 || yMap.type() != CV_32FC1 || xMap.size() != yMap.size()) {
            throw std::runtime_error("pafs maps " + std::to_string(2 * limb) + " and " + std::to_string(2 * limb + 1) +
                                     " are not two single-channel float maps of one size");
        }
        for (const JointCandidates* list : {&first, &second}) {
            if (list->scores.size() != list->positions.size()) {
                throw std::runtime_error("candidate positions and scores differ in number");
            }
            for (const cv::Point_<float>& p : list->positions) {
                if (!insideMap(xMap, p)) {
                    throw std::runtime_error("limb " + std::to_string(limb) + " has a candidate outside the pafs maps");
                }
            }
        }
        for (std::size_t i = 0; i < first.positions.size(); ++i) {
            for (std::size_t j = 0; j < second.positions.size(); ++j) {
                const cv::Point_<float>& pA = first.positions[i];
                const cv::Point_<float>& pB = second.positions[j];
                // Candidates of two joints can share one position; such a pair has no direction to
                // score.
                if (pA == pB) {
                    continue;
                }
                const float s = lineScore(xMap, yMap, pA, pB);
                // Strict, so a score equal to the threshold is refused, and so is a NaN score.
                if (s > acceptScore) {
                    edges[limb].emplace_back(candidateKeypoint(a, static_cast<int>(i), first),
                                             candidateKeypoint(b, static_cast<int>(j), second), static_cast<double>(s),
                                             nextId++);
                }
            }
        }
    }
    return edges;
}

}  // namespace velk::vurko
