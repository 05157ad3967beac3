/*
 * Brings the network's maps for other views of a frame into one common form and averages them. A
 * mirrored view goes through unmirrorPoseMaps, which exchanges left and right channels by two
 * lookup tables; a view with another grid or window goes through alignPoseMaps, which resamples
 * it. PoseMapAverage then sums the results and divides on request. It accepts only maps of the
 * first view's size and type, so views on another grid must be aligned before they are added. The
 * lookup tables are built on first use and only read afterwards.
 */
#include "vurko/cnn/map_views.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vurko/model/layout_tables.hpp"
#include "vurko/model/pose_types.hpp"

namespace velk::vurko {

namespace {

constexpr std::size_t kHeatmapCount = 19;
constexpr std::size_t kPafCount = 38;

// Checks the channel counts alone, not the size or type of each map. The fixed indexing in the
// callers relies on it.
void requireLayout(const PoseMaps& maps) {
    if (maps.heatmaps.size() != kHeatmapCount || maps.pafs.size() != kPafCount) {
        throw std::runtime_error("a view of the network gave " + std::to_string(maps.heatmaps.size()) +
                                 " heatmaps and " + std::to_string(maps.pafs.size()) +
                                 " part-affinity maps; 19 and 38 are needed");
    }
}

// Starts from the identity, so channels not listed in sides map to themselves. Since each pair is
// entered both ways, the table is its own inverse and serves picture to mirror as well as mirror
// to picture.
std::vector<int> jointMirror() {
    std::vector<int> channels(kHeatmapCount);
    for (std::size_t c = 0; c < channels.size(); ++c) {
        channels[c] = static_cast<int>(c);
    }
    const std::pair<Joint, Joint> sides[] = {{JOINT_R_SHOULDER, JOINT_L_SHOULDER}, {JOINT_R_ELBOW, JOINT_L_ELBOW},
                                             {JOINT_R_WRIST, JOINT_L_WRIST},       {JOINT_R_HIP, JOINT_L_HIP},
                                             {JOINT_R_KNEE, JOINT_L_KNEE},         {JOINT_R_ANKLE, JOINT_L_ANKLE},
                                             {JOINT_R_EYE, JOINT_L_EYE},           {JOINT_R_EAR, JOINT_L_EAR}};
    for (const auto& [right, left] : sides) {
        channels[right] = left;
        channels[left] = right;
    }
    return channels;
}

std::vector<int> limbMirror() {
    const std::vector<int>& joints = mirroredJointChannels();
    const auto& limbs = limbTable();
    // -1 marks a limb with no match yet, as 0 is a valid index.
    std::vector<int> mirror(limbs.size(), -1);
    for (std::size_t limb = 0; limb < limbs.size(); ++limb) {
        const Joint from = static_cast<Joint>(joints[limbs[limb].first]);
        const Joint to = static_cast<Joint>(joints[limbs[limb].second]);
        for (std::size_t other = 0; other < limbs.size(); ++other) {
            // Both ends must match in order: a field points from first to second, so a reversed
            // limb would carry the opposite sign. A limb whose two joints map to themselves
            // matches its own entry.
            if (limbs[other].first == from && limbs[other].second == to) {
                mirror[limb] = static_cast<int>(other);
            }
        }
        if (mirror[limb] < 0) {
            throw std::logic_error("limb " + std::to_string(limb) + " has no mirror image in the limb table");
        }
    }
    return mirror;
}

// Flips into a new matrix because copies of a cv::Mat share pixels; the caller's map stays as it
// was.
cv::Mat flippedBack(const cv::Mat& map) {
    cv::Mat flipped;
    cv::flip(map, flipped, 1);
    return flipped;
}

// The affine map from a pixel of to's grid to the pixel of from's grid that
// shows the same point of the frame, one axis.
struct AxisMap {
    double scale;
    double offset;
};

// A map pixel x stands for the frame fraction ((x + 0.5) / mapExtent - start) / extent,
// start and extent being the window's place in the input as fractions of (input - 1).
AxisMap axisMap(int fromMaps, int fromInput, float fromStart, float fromExtent, int toMaps, int toInput, float toStart,
                float toExtent) {
    const auto fractions = [](int input, float start, float extent) {
        // Positions are counted between pixel centres, hence the minus ones: a window of 456 in an
        // input of 456 gives 455 / 455 = 1. An input of one pixel divides by 1 instead of 0.
        const double last = input > 1 ? static_cast<double>(input - 1) : 1.0;
        return std::pair<double, double>(start / last, (extent - 1.0) / last);
    };
    const auto [fs, fe] = fractions(fromInput, fromStart, fromExtent);
    const auto [ts, te] = fractions(toInput, toStart, toExtent);
    // A window one pixel wide already gives 0 here, and te is a divisor below.
    if (te <= 0.0) {
        throw std::runtime_error("a view's window is empty");
    }
    // frame fraction f = ((x1 + 0.5) / toMaps - ts) / te; xs = (f * fe + fs) * fromMaps - 0.5
    const double scale = fe / te * fromMaps / toMaps;
    // This is xs at x1 = 0. With full windows, 114 source pixels and 57 target pixels, scale is 2
    // and offset 0.5 / 57 * 114 - 0.5 = 0.5, so target pixel 0 reads midway between source pixels
    // 0 and 1. Equal geometries give scale 1 and offset 0.
    const double offset = ((0.5 / toMaps - ts) / te * fe + fs) * fromMaps - 0.5;
    return {scale, offset};
}

}  // namespace

const std::vector<int>& mirroredJointChannels() {
    static const std::vector<int> channels = jointMirror();
    return channels;
}

const std::vector<int>& mirroredLimbs() {
    static const std::vector<int> limbs = limbMirror();
    return limbs;
}

PoseMaps unmirrorPoseMaps(const PoseMaps& mirrored) {
    requireLayout(mirrored);
    PoseMaps maps;
    maps.heatmaps.resize(kHeatmapCount);
    maps.pafs.resize(kPafCount);
    const std::vector<int>& joints = mirroredJointChannels();
    for (std::size_t c = 0; c < kHeatmapCount; ++c) {
        maps.heatmaps[c] = flippedBack(mirrored.heatmaps[joints[c]]);
    }
    const std::vector<int>& limbs = mirroredLimbs();
    for (std::size_t limb = 0; limb < limbs.size(); ++limb) {
        const std::size_t source = static_cast<std::size_t>(limbs[limb]);
        // Channels 2 * limb and 2 * limb + 1 hold a limb's x and y components. Flipping moves the
        // pixels but not the vectors stored in them, so x also needs its sign changed; y is
        // unaffected.
        maps.pafs[2 * limb] = -flippedBack(mirrored.pafs[2 * source]);
        maps.pafs[2 * limb + 1] = flippedBack(mirrored.pafs[2 * source + 1]);
    }
    return maps;
}

PoseMaps alignPoseMaps(const PoseMaps& maps, const MapGeometry& from, const MapGeometry& to) {
    requireLayout(maps);
    const AxisMap x = axisMap(from.maps.width, from.input.width, from.window.x, from.window.width, to.maps.width,
                              to.input.width, to.window.x, to.window.width);
    const AxisMap y = axisMap(from.maps.height, from.input.height, from.window.y, from.window.height, to.maps.height,
                              to.input.height, to.window.y, to.window.height);
    const cv::Matx23d toSource(x.scale, 0.0, x.offset, 0.0, y.scale, y.offset);
    const auto resample = [&](const std::vector<cv::Mat>& list) {
        std::vector<cv::Mat> out(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            // toSource already leads from target to source, which WARP_INVERSE_MAP states; without
            // the flag OpenCV would invert the matrix first.
            cv::warpAffine(list[i], out[i], toSource, to.maps, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                           cv::BORDER_REPLICATE);
        }
        return out;
    };
    return {resample(maps.heatmaps), resample(maps.pafs)};
}

void PoseMapAverage::add(const PoseMaps& view) {
    requireLayout(view);
    if (count == 0) {
        // Cloned because the sums are later added to in place, which would otherwise write into
        // the caller's maps.
        for (const cv::Mat& map : view.heatmaps) sum.heatmaps.push_back(map.clone());
        for (const cv::Mat& map : view.pafs) sum.pafs.push_back(map.clone());
        count = 1;
        return;
    }
    const auto accumulate = [](std::vector<cv::Mat>& total, const std::vector<cv::Mat>& more) {
        for (std::size_t i = 0; i < total.size(); ++i) {
            if (more[i].size() != total[i].size() || more[i].type() != total[i].type()) {
                throw std::runtime_error("a view's maps differ in size from the first view's");
            }
            total[i] += more[i];
        }
    };
    accumulate(sum.heatmaps, view.heatmaps);
    accumulate(sum.pafs, view.pafs);
    ++count;
}

PoseMaps PoseMapAverage::mean() const {
    if (count == 0) {
        throw std::runtime_error("no view to average");
    }
    // The scaled maps are new matrices and the sums stay untouched, so more views can be added
    // after a call.
    const double share = 1.0 / count;
    PoseMaps result;
    for (const cv::Mat& map : sum.heatmaps) result.heatmaps.push_back(map * share);
    for (const cv::Mat& map : sum.pafs) result.pafs.push_back(map * share);
    return result;
}

}  // namespace velk::vurko
