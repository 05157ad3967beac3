/*
 * Turns checked options into settings for a pose chain, runs frames through that chain, and
 * converts between its skeletons and the public Person type. The constructor validates the options
 * before it builds the chain, and estimate() then feeds it one frame at a time and maps each
 * skeleton to a Person. The chain lives as long as the estimator and carries tracking state
 * between calls, so frames must come in sequence order, with reset() between sequences. draw()
 * goes the other way, from Person back to skeleton, and needs no estimator.
 */
#include "pose_demo/estimator.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "demo/demo_options.hpp"
#include "demo/output/frame_position.hpp"
#include "demo/output/skeleton_drawing.hpp"
#include "vurko/chain/pose_chain.hpp"
#include "vurko/model/layout_tables.hpp"

namespace pose_demo {
namespace {

// The memory tracker's frames when none are given: half a second at 30 frames per second, as
// pose_demo keeps for a source that reports no frame rate.
constexpr int kDefaultTrackMemory = 15;
// A joint further out than this many frame widths or heights is no position.
constexpr double kFarthestPosition = 1000.0;
// Both bounds are inclusive. The messages in chainSettings repeat these three limits as text, so
// change them together.
constexpr double kSmallestScale = 0.05;
constexpr double kLargestScale = 5.0;
constexpr std::size_t kMostScales = 4;

bool usableScale(double scale) { return std::isfinite(scale) && scale >= kSmallestScale && scale <= kLargestScale; }

// Option, picture and joint checks all go through here, so callers see one exception type for any
// bad argument.
void require(bool condition, const char* message) {
    if (!condition) {
        throw std::invalid_argument(message);
    }
}

// The checks pose_demo makes of its options, named as the Python module spells them.
velk::vurko::PoseChainSettings chainSettings(const EstimatorOptions& options) {
    require(!options.model.empty(), "model must name a model file");
    require(options.backend == "onednn" || options.backend == "opencv", "backend must be onednn or opencv");
    // 0 passes as the mark for no choice; no THREADS entry is then added below.
    require(options.threads == 0 || (options.threads >= 1 && options.threads <= 1024),
            "threads must be from 1 to 1024");
    // -1 passes as the mark for not given and becomes kDefaultTrackMemory below, while an explicit
    // 0 is kept as 0.
    require(options.trackMemory >= -1, "track_memory must not be negative");
    require(options.minLimbs >= 1 && options.minLimbs <= 19, "min_limbs must be between 1 and 19");
    require(usableScale(options.scale), "scale must be from 0.05 to 5");
    // An empty list passes, because all_of is true for no elements; the single scale then applies.
    require(
        options.scales.size() <= kMostScales && std::all_of(options.scales.begin(), options.scales.end(), usableScale),
        "scales must be 1 to 4 numbers from 0.05 to 5");
    require(options.scales.empty() || options.scale == 1.0,
            "scale and scales do not go together: the first of scales is the main one");
    // A threshold given explicitly wins over the accurate preset, which wins over the default.
    // With accurate set and peakThreshold 0.25, the peak threshold is 0.25 while the limb
    // threshold still comes from the preset.
    const double peakThreshold = options.peakThreshold ? *options.peakThreshold
                                 : options.accurate    ? demo::kAccurate.peakThreshold
                                                       : velk::vurko::kPeakThreshold;
    const double limbThreshold = options.limbThreshold ? *options.limbThreshold
                                 : options.accurate    ? demo::kAccurate.limbThreshold
                                                       : velk::vurko::kLimbAcceptScore;
    require(std::isfinite(peakThreshold) && peakThreshold >= velk::vurko::kLowestPeakThreshold &&
                peakThreshold <= velk::vurko::kHighestPeakThreshold,
            "peak_threshold must be from 0.01 to 1");
    require(std::isfinite(limbThreshold) && limbThreshold >= velk::vurko::kLowestLimbThreshold &&
                limbThreshold <= velk::vurko::kHighestLimbThreshold,
            "limb_threshold must be from 0 to 1");
    velk::vurko::PoseChainSettings settings;
    settings.modelPath = options.model;
    settings.weightsPath = options.weights;
    settings.keyFilePath = options.keys;
    settings.engine.emplace_back("BACKEND", options.backend);
    if (options.threads > 0) {
        settings.engine.emplace_back("THREADS", std::to_string(options.threads));
    }
    // 1 is the network's own size, taken as it is, as pose_demo does without --scale.
    settings.scale = options.scale == 1.0 ? 0.0f : static_cast<float>(options.scale);
    // The order is kept because the first scale is the main one. settings.scale is 0 whenever this
    // list has entries, since the check above then demands a scale of exactly 1.
    for (const double scale : options.scales) {
        settings.scales.push_back(static_cast<float>(scale));
    }
    settings.flip = options.flip;
    settings.peakThreshold = peakThreshold;
    settings.limbThreshold = static_cast<float>(limbThreshold);
    settings.minLimbs = options.minLimbs;
    settings.completeLimbs = options.completeLimbs;
    settings.memoryTracker = options.tracker == Tracker::Memory;
    settings.memoryFrames = options.trackMemory >= 0 ? options.trackMemory : kDefaultTrackMemory;
    return settings;
}

// The type is tested first, so a default-constructed Mat, which is single-channel with no
// dimensions, gets the first message. The second is for a three-channel picture with no rows or
// columns.
void requireColourPicture(const cv::Mat& frame) {
    require(frame.type() == CV_8UC3 && frame.dims == 2, "the frame must be an 8-bit picture of 3 channels (BGR)");
    require(!frame.empty(), "the frame must not be empty");
}

// The person's score is the mean over all joints, where a score that is not finite adds 0 but its
// joint still counts: 0.8, NaN and 0.4 give 1.2 / 3 = 0.4.
Person personOf(const velk::vurko::Skeleton& skeleton, const cv::Size& frameSize) {
    Person person;
    person.id = skeleton.id;
    double scoreSum = 0.0;
    for (const auto& [type, keypoint] : skeleton.keypoints) {
        const cv::Point pixel = denormPoint(cv::Point2f(keypoint.x, keypoint.y), frameSize);
        person.joints.push_back({static_cast<int>(type), pixel.x, pixel.y, shortestDouble(keypoint.x),
                                 shortestDouble(keypoint.y), shortestDouble(keypoint.score)});
        scoreSum += std::isfinite(keypoint.score) ? keypoint.score : 0.0;
    }
    person.score = person.joints.empty() ? 0.0 : scoreSum / static_cast<double>(person.joints.size());
    return person;
}

// Only the type, the fractions and the score of each joint are read; its pixel x and y are
// ignored. If a type occurs twice, the later joint overwrites the earlier one.
velk::vurko::Skeleton skeletonOf(const Person& person) {
    velk::vurko::Skeleton skeleton;
    skeleton.id = person.id;
    for (const Joint& joint : person.joints) {
        const auto type = static_cast<velk::vurko::JointType>(joint.type);
        require(velk::vurko::jointsMapping.count(type) != 0, "a joint type must be one pose_demo reports");
        // Positions outside the picture, such as -0.2, are accepted up to the limit on either
        // side.
        require(std::isfinite(joint.nx) && std::isfinite(joint.ny) && std::abs(joint.nx) <= kFarthestPosition &&
                    std::abs(joint.ny) <= kFarthestPosition,
                "a joint's nx and ny must be finite fractions of the frame");
        velk::vurko::Keypoint& keypoint = skeleton.keypoints[type];
        keypoint.x = static_cast<float>(joint.nx);
        keypoint.y = static_cast<float>(joint.ny);
        keypoint.score = static_cast<float>(joint.score);
    }
    return skeleton;
}

}  // namespace

// Keeps its own copy of memoryFrames because reset() must hand it to the chain again after the
// settings are gone.
struct Estimator::Impl {
    explicit Impl(const velk::vurko::PoseChainSettings& settings)
        : chain(settings), memoryFrames(settings.memoryFrames) {}

    velk::vurko::PoseChain chain;
    int memoryFrames;
};

Estimator::Estimator(const EstimatorOptions& options) {
    const velk::vurko::PoseChainSettings settings = chainSettings(options);
    try {
        impl = std::make_unique<Impl>(settings);
    } catch (const std::invalid_argument&) {
        // invalid_argument is itself a std::exception, so without this clause the next one would
        // turn it into Error.
        throw;
    } catch (const std::exception& error) {
        throw Error(error.what());
    }
}

// These are defaulted here, not in the header, because unique_ptr needs the complete Impl to
// destroy it. A move leaves the source's impl null, which the methods below test for.
Estimator::~Estimator() = default;
Estimator::Estimator(Estimator&&) noexcept = default;
Estimator& Estimator::operator=(Estimator&&) noexcept = default;

std::vector<Person> Estimator::estimate(const cv::Mat& frame) {
    if (!impl) {
        throw std::logic_error("the estimator was moved from");
    }
    requireColourPicture(frame);
    const std::vector<velk::vurko::Skeleton> skeletons = impl->chain.estimate(frame);
    std::vector<Person> people;
    people.reserve(skeletons.size());
    for (const velk::vurko::Skeleton& skeleton : skeletons) {
        people.push_back(personOf(skeleton, frame.size()));
    }
    return people;
}

// On a moved-from estimator this does nothing, whereas estimate() and networkInputSize() throw.
void Estimator::reset() {
    if (impl) {
        impl->chain.startSequence(impl->memoryFrames);
    }
}

cv::Size Estimator::networkInputSize() const {
    if (!impl) {
        throw std::logic_error("the estimator was moved from");
    }
    return {static_cast<int>(impl->chain.letterbox().targetWidth()),
            static_cast<int>(impl->chain.letterbox().targetHeight())};
}

cv::Mat draw(const cv::Mat& frame, const std::vector<Person>& people) {
    requireColourPicture(frame);
    std::vector<velk::vurko::Skeleton> skeletons;
    skeletons.reserve(people.size());
    for (const Person& person : people) {
        skeletons.push_back(skeletonOf(person));
    }
    // The clone keeps the caller's pixels untouched. It comes after the conversion, so a bad joint
    // throws before anything is copied or drawn.
    cv::Mat picture = frame.clone();
    visualizeSkeletons(picture, skeletons);
    return picture;
}

}  // namespace pose_demo
