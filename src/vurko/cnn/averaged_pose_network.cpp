/*
 * Averages the maps of several network runs over one frame. The first network runs on the input
 * already in the context and its grid becomes the common one; each further network gets the
 * original image through a letterbox of its own, and its maps are aligned to that grid before they
 * are added. With mirroring, each input is run a second time flipped, and the maps are flipped
 * back before they join the mean. The views of a frame run one after another, so a frame occupies
 * at most one request at a time.
 */
#include "vurko/cnn/averaged_pose_network.hpp"

#include <set>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>

#include "vurko/cnn/map_views.hpp"
#include "vurko/model/context_keys.hpp"

namespace velk::vurko {

namespace {

using MapList = std::shared_ptr<std::vector<cv::Mat>>;

// The maps of one run together with what is needed to place them on another grid: input size,
// letterbox window and map size.
struct View {
    PoseMaps maps;
    MapGeometry geometry;
};

// One run of network on a letterboxed input of its own size.
View runOn(HumanPoseCNNBlock& network, const cv::Mat& input, const cv::Rect_<float>& window) {
    // A context of its own keeps the maps of a single view out of the caller's context, which
    // receives just the mean.
    processing::Context context;
    processing::put(context, context_key::networkInput, input);
    network(context);
    View view;
    view.maps.heatmaps = *processing::get(context, context_key::heatmaps);
    view.maps.pafs = *processing::get(context, context_key::pafs);
    // Must precede the call to front() below, which is undefined on an empty list.
    if (view.maps.heatmaps.empty()) {
        throw std::runtime_error("the network gave no heatmaps");
    }
    view.geometry = {input.size(), window, view.maps.heatmaps.front().size()};
    return view;
}

// Flip code 1 swaps left and right: in an image 656 wide, column 0 becomes column 655. The result
// goes to a new matrix because input shares its pixels with the context.
cv::Mat mirrorImage(const cv::Mat& input) {
    cv::Mat mirrored;
    cv::flip(input, mirrored, 1);
    return mirrored;
}

}  // namespace

AveragedPoseNetwork::AveragedPoseNetwork(std::vector<std::shared_ptr<HumanPoseCNNBlock>> networkList, bool mirror)
    : networks(std::move(networkList)), mirrored(mirror) {
    if (networks.empty()) {
        throw std::invalid_argument("an averaged network needs at least one network");
    }
    // Walks the member, since the parameter has been moved from. The first network gets a
    // letterbox too, so that letterboxes[n] fits networks[n].
    for (const auto& network : networks) {
        if (!network) {
            throw std::invalid_argument("an averaged network was given a null network");
        }
        letterboxes.emplace_back(cv::Size(network->inputWidth(), network->inputHeight()), letterboxBorder);
    }
}

void AveragedPoseNetwork::operator()(processing::Context& context) {
    // A single view needs neither window nor image, so the network can work on the caller's
    // context directly.
    if (networks.size() == 1 && !mirrored) {
        (*networks.front())(context);
        return;
    }
    const cv::Mat input = processing::get(context, context_key::networkInput);
    const cv::Rect_<float> window = processing::get(context, context_key::window);
    const View first = runOn(*networks.front(), input, window);
    PoseMapAverage average;
    average.add(first.maps);
    // The maps flipped back put every point where it was in the input (for an
    // input width that the network's stride divides, as the shared network's does).
    if (mirrored) {
        average.add(unmirrorPoseMaps(runOn(*networks.front(), mirrorImage(input), window).maps));
    }
    if (networks.size() > 1) {
        // The letterboxes write their input and window here, so the caller's context keeps the
        // window that belongs to the first grid, on which the mean lies.
        processing::Context letterboxed;
        processing::put(letterboxed, context_key::image, processing::get(context, context_key::image));
        for (std::size_t n = 1; n < networks.size(); ++n) {
            letterboxes[n](letterboxed);
            const cv::Mat scaled = processing::get(letterboxed, context_key::networkInput);
            const cv::Rect_<float> scaledWindow = processing::get(letterboxed, context_key::window);
            const View view = runOn(*networks[n], scaled, scaledWindow);
            average.add(alignPoseMaps(view.maps, view.geometry, first.geometry));
            if (mirrored) {
                const View mirrorView = runOn(*networks[n], mirrorImage(scaled), scaledWindow);
                // Flipping back comes before aligning, because scaledWindow describes the
                // unflipped input.
                average.add(alignPoseMaps(unmirrorPoseMaps(mirrorView.maps), mirrorView.geometry, first.geometry));
            }
        }
    }
    PoseMaps mean = average.mean();
    processing::put(context, context_key::heatmaps, std::make_shared<std::vector<cv::Mat>>(std::move(mean.heatmaps)));
    processing::put(context, context_key::pafs, std::make_shared<std::vector<cv::Mat>>(std::move(mean.pafs)));
}

void AveragedPoseNetwork::allowConcurrentRuns(int count) {
    // A network listed twice is handled once. Since count is a total and a frame runs its views in
    // turn, count requests are enough for it.
    std::set<const HumanPoseCNNBlock*> done;
    for (const auto& network : networks) {
        if (done.insert(network.get()).second) {
            network->allowConcurrentRuns(count);
        }
    }
}

int AveragedPoseNetwork::inputWidth() const { return networks.front()->inputWidth(); }

int AveragedPoseNetwork::inputHeight() const { return networks.front()->inputHeight(); }

}  // namespace velk::vurko
