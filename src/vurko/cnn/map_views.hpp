#pragma once

// The network's maps seen from another view of the same frame (its mirror
// image, another input size), brought back to the maps of the first view, and
// the average of several views.

#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace velk::vurko {

// One view's outputs: 19 heatmaps (18 joints and the background) and 38
// part-affinity maps (x and y per limb), all of one size.
struct PoseMaps {
    std::vector<cv::Mat> heatmaps;
    std::vector<cv::Mat> pafs;
};

// Heatmap channel c of the mirror image shows joint mirroredJointChannels()[c]
// of the picture: left and right swapped, nose, neck and background kept.
const std::vector<int>& mirroredJointChannels();
// Limb L of the mirror image is limb mirroredLimbs()[L] of the picture: the
// limb of the table that joins the mirrored joints, in the same direction.
const std::vector<int>& mirroredLimbs();

// The maps the network gave for the mirror image of a picture, as maps of the
// picture itself: every map flipped back left to right, joint channels and
// limbs taken from their mirror images, and the horizontal component of each
// field negated (a limb pointing right in the mirror points left in the
// picture). Throws std::runtime_error when the maps do not have the layout above.
PoseMaps unmirrorPoseMaps(const PoseMaps& mirrored);

// Where a view's maps lie in the frame: the network input size, the window
// the frame occupies in it (as ResizeHPEBlock writes it) and the map size.
struct MapGeometry {
    cv::Size input;
    cv::Rect_<float> window;
    cv::Size maps;
};

// The view's maps resampled (bilinear, edges replicated) onto the grid of
// target, so that each target map pixel reads the point of the frame the
// assembly takes it for. Fields keep their values: both axes scale alike.
PoseMaps alignPoseMaps(const PoseMaps& maps, const MapGeometry& from, const MapGeometry& to);

// Adds views one by one and gives their mean, map by map.
class PoseMapAverage {
public:
    // Throws std::runtime_error for maps of another count or size than the first view's.
    void add(const PoseMaps& view);
    int views() const { return count; }
    // The mean of the views added; throws std::runtime_error when none was.
    PoseMaps mean() const;

private:
    PoseMaps sum;
    int count = 0;
};

}  // namespace velk::vurko
