/*
 * Writes the people found in each frame as a COCO keypoint results array, with a second JSON file
 * that lists the images behind the ids. For each input the order of calls is beginInput, addFrame
 * per frame, endInput; one commit ends the run. Frames first become pending text; keepPending
 * moves the people to a temporary file and the images to a list in memory, while a dropped input's
 * text and ids are discarded. CocoInputFrames collects one input's frames and replays them later,
 * so inputs processed side by side can be added in a fixed order.
 */
#include "demo/output/coco_results.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "utils/files/atomic_file.hpp"

namespace demo {

namespace {

using velk::vurko::JointType;

constexpr unsigned kFileMode = 0644;
constexpr int kPersonCategory = 1;
constexpr int kVisible = 2;  // COCO: labelled and visible

// Two decimals are well below the network's resolution and keep the file small.
double pixel(double value) { return std::round(value * 100.0) / 100.0; }

// A file name need not be UTF-8, which JSON text must be: such a name is
// written with each invalid byte replaced (U+FFFD), and its bytes in hex
// beside it, so no name is lost.
void putFileName(nlohmann::ordered_json& image, const std::string& name) {
    image["file_name"] = name;
    // dump() throws type_error on invalid UTF-8, so this trial run serves only as the check; its
    // text is thrown away.
    try {
        (void)nlohmann::json(name).dump();
    } catch (const nlohmann::json::type_error&) {
        static const char kDigits[] = "0123456789abcdef";
        std::string hex;
        // Unsigned, so bytes above 0x7F do not become negative indexes. The high half comes first:
        // byte 0xE9 gives "e9".
        for (const unsigned char byte : name) {
            hex += kDigits[byte >> 4];
            hex += kDigits[byte & 0xF];
        }
        image["file_name_hex"] = hex;
    }
}

// Indent -1 keeps the value on one line, and false leaves non-ASCII text unescaped. The replace
// handler stops an invalid file name from throwing here.
std::string dumpReplacingInvalidText(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Maps a joint to its place in COCO's keypoint order, or -1 for a joint COCO lacks, which addFrame
// skips. Places 1 to 4, the eyes and ears, are not produced and so stay absent in the output.
int cocoIndex(JointType type) {
    switch (type) {
        case velk::vurko::JOINT_TYPE_HEAD: return 0;  // the nose
        case velk::vurko::JOINT_TYPE_L_SHOULDER: return 5;
        case velk::vurko::JOINT_TYPE_R_SHOULDER: return 6;
        case velk::vurko::JOINT_TYPE_L_ELBOW: return 7;
        case velk::vurko::JOINT_TYPE_R_ELBOW: return 8;
        case velk::vurko::JOINT_TYPE_L_WRIST: return 9;
        case velk::vurko::JOINT_TYPE_R_WRIST: return 10;
        case velk::vurko::JOINT_TYPE_L_HIP: return 11;
        case velk::vurko::JOINT_TYPE_R_HIP: return 12;
        case velk::vurko::JOINT_TYPE_L_KNEE: return 13;
        case velk::vurko::JOINT_TYPE_R_KNEE: return 14;
        case velk::vurko::JOINT_TYPE_L_ANKLE: return 15;
        case velk::vurko::JOINT_TYPE_R_ANKLE: return 16;
        default: return -1;
    }
}

// "out.json" gives "out.images.json" and "out.txt" gives "out.txt.images.json". The ending must
// match in lower case, and a name that is just ".json" gets the suffix appended.
std::string cocoImagesPath(const std::string& resultsPath) {
    const std::string ending = ".json";
    if (resultsPath.size() > ending.size() &&
        resultsPath.compare(resultsPath.size() - ending.size(), ending.size(), ending) == 0) {
        return resultsPath.substr(0, resultsPath.size() - ending.size()) + ".images.json";
    }
    return resultsPath + ".images.json";
}

// Returns an empty path when the results are written in place; commit then skips the image list.
// Otherwise the list is named after the target placeOutput found, not the name as given.
std::string cocoImagesPlace(const std::string& resultsPath) {
    try {
        const velk::utils::files::OutputPlace place = velk::utils::files::placeOutput(resultsPath);
        return place.inPlace ? "" : cocoImagesPath(place.target);
    } catch (const std::runtime_error&) {
        return cocoImagesPath(resultsPath);  // opening the results reports what is wrong with the name
    }
}

// COCO names its pictures by id: "000000000139.jpg" gives 139. A name with anything but digits
// before the extension, such as "cat.jpg", gives -1, and so does one too long to fit.
long long numericImageId(const std::string& path) {
    const std::string stem = boost::filesystem::path(path).stem().string();
    // 18 digits always fit a long long; COCO's names have 12.
    constexpr std::size_t kLongestNumber = 18;
    if (stem.empty() || stem.size() > kLongestNumber ||
        !std::all_of(stem.begin(), stem.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return -1;
    }
    return std::stoll(stem);
}

namespace {

// The file stream keeps no reason of its own; the failed write left it in errno.
[[noreturn]] void streamFailed(const std::string& path) {
    // errno is copied before building the message, which could change it. EIO stands in when no
    // reason was left.
    const int error = errno != 0 ? errno : EIO;
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
}

}  // namespace

CocoResults::CocoResults(const std::string& path)
    : path(path),
      imageList(cocoImagesPlace(path)),
      file(std::make_unique<velk::utils::files::TemporaryFile>(path, kFileMode)) {
    // The stream writes to the temporary file; the results take their final place in commit(). The
    // bracket opened here is closed there.
    out.open(file->path(), std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    out << '[';
}

// Does not commit: if commit() was not called, the temporary file goes with the object.
CocoResults::~CocoResults() = default;

// Drops whatever an unfinished earlier input left pending. With mayFail the frames are held until
// endInput decides about them; without it each frame is kept at once.
void CocoResults::beginInput(const std::string& inputName, bool picture, bool mayFail) {
    endInput(false);
    inputPath = inputName;
    inputPicture = picture;
    provisional = mayFail;
    inputFrame = 0;
}

// Picks an id no kept or pending image has. A picture's numeric name is tried first, then the
// running position, then the largest used id plus one. If 7.jpg took id 7 and a later image comes
// at position 7, that image gets the largest id + 1. The set is ordered, so rbegin() is the
// largest.
long long CocoResults::takeImageId() {
    long long id = inputPicture && inputFrame == 0 ? numericImageId(inputPath) : -1;
    if (id < 0 || usedIds.count(id) != 0) {
        id = position;
    }
    if (usedIds.count(id) != 0) {
        id = *usedIds.rbegin() + 1;
    }
    usedIds.insert(id);
    pendingIds.push_back(id);
    ++position;
    return id;
}

// Each frame gets an image entry and an id, even with nobody in it. Keypoints are fractions of the
// frame, so x = 0.5 at width 640 is written as 320.
void CocoResults::addFrame(const cv::Size& frameSize, const std::vector<velk::vurko::Skeleton>& skeletons) {
    const long long id = takeImageId();
    nlohmann::ordered_json image = {{"id", id}};
    putFileName(image, inputPath);
    image["width"] = frameSize.width;
    image["height"] = frameSize.height;
    if (!inputPicture) {
        image["frame"] = inputFrame;
    }
    pendingImages.push_back(dumpReplacingInvalidText(image));
    ++inputFrame;

    for (const velk::vurko::Skeleton& skeleton : skeletons) {
        std::vector<cv::Point2d> points(kCocoKeypointCount);
        std::vector<bool> present(kCocoKeypointCount, false);
        double scoreSum = 0.0;
        int found = 0;
        for (const auto& [type, keypoint] : skeleton.keypoints) {
            const int index = cocoIndex(type);
            const double x = static_cast<double>(keypoint.x) * frameSize.width;
            const double y = static_cast<double>(keypoint.y) * frameSize.height;
            // Evaluation tools cannot read null; a point without a position is absent.
            if (index < 0 || !std::isfinite(x) || !std::isfinite(y)) {
                continue;
            }
            points[index] = {pixel(x), pixel(y)};
            present[index] = true;
            // A score that is not finite adds 0 but its point still counts in the average: 0.9 and
            // NaN give 0.45.
            scoreSum += std::isfinite(keypoint.score) ? keypoint.score : 0.0;
            ++found;
        }
        // Nothing usable is left of this person, and the average below would divide by zero.
        if (found == 0) {
            continue;
        }
        nlohmann::ordered_json keypoints = nlohmann::ordered_json::array();
        for (int i = 0; i < kCocoKeypointCount; ++i) {
            if (present[i]) {
                // Appends three numbers to one flat list, not a nested array. Absent joints fill
                // their places with zeros, so the left wrist, index 9, is at positions 27 to 29
                // whoever is shown.
                keypoints.insert(keypoints.end(), {points[i].x, points[i].y, kVisible});
            } else {
                keypoints.insert(keypoints.end(), {0, 0, 0});
            }
        }
        const nlohmann::ordered_json entry = {{"image_id", id},
                                              {"category_id", kPersonCategory},
                                              {"keypoints", keypoints},
                                              {"score", std::round(scoreSum / found * 1e6) / 1e6}};
        pendingEntries.push_back(entry.dump());
    }
    if (!provisional) {
        keepPending();
    }
}

// Makes the pending frames final. Their ids stay in usedIds because only pendingIds is cleared, so
// endInput can no longer free them.
void CocoResults::keepPending() {
    for (const std::string& entry : pendingEntries) {
        out << (firstEntry ? "\n" : ",\n") << entry;
        firstEntry = false;
    }
    // One test after the loop is enough, since a failed stream stays failed. It comes before the
    // images are added.
    if (!out) {
        streamFailed(path);
    }
    images.insert(images.end(), pendingImages.begin(), pendingImages.end());
    pendingEntries.clear();
    pendingImages.clear();
    pendingIds.clear();
}

// For a completed input keepPending has already emptied pendingIds, so the loop below frees ids
// only for a dropped one.
void CocoResults::endInput(bool completed) {
    if (completed) {
        keepPending();
    }
    // A dropped input's ids are free for later images.
    for (const long long id : pendingIds) {
        usedIds.erase(id);
    }
    pendingIds.clear();
    pendingEntries.clear();
    pendingImages.clear();
    inputFrame = 0;
}

// Keeps what is still pending, closes the array and puts both files in place. With no image kept,
// neither file is written.
void CocoResults::commit() {
    endInput(true);
    if (images.empty()) {
        return;  // the temporary file goes with this object
    }
    out << "\n]\n";
    // Closing writes out the last buffered text, so the stream is tested only afterwards.
    out.close();
    if (!out) {
        streamFailed(path);
    }
    std::string side = "{\"images\":[";
    for (std::size_t i = 0; i < images.size(); ++i) {
        side += (i == 0 ? "\n" : ",\n") + images[i];
    }
    side += "\n]}\n";
    // The image list goes first: if writing it throws, the results are not committed without it.
    if (!imageList.empty()) {
        velk::utils::files::writeFileAtomically(imageList, side, kFileMode);
    }
    file->commit();
}

CocoInputFrames::CocoInputFrames(std::string path, bool picture) : path(std::move(path)), picture(picture) {}

// Copies the frame size and the people, not the pixels; they stay in memory until this object is
// destroyed.
void CocoInputFrames::addFrame(const cv::Size& frameSize, const std::vector<velk::vurko::Skeleton>& skeletons) {
    frames.emplace_back(frameSize, skeletons);
}

// Replays the frames as a provisional input, so with completed false endInput discards them all
// and frees their ids.
void CocoInputFrames::addTo(CocoResults& results, bool completed) const {
    results.beginInput(path, picture, true);
    for (const auto& [size, skeletons] : frames) {
        results.addFrame(size, skeletons);
    }
    results.endInput(completed);
}

}  // namespace demo
