#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

#include "vurko/model/pose_types.hpp"

namespace velk::utils::files {
class TemporaryFile;
}

namespace demo {

// The number of points of a COCO person: nose, eyes, ears, shoulders,
// elbows, wrists, hips, knees, ankles (left before right after the nose).
constexpr int kCocoKeypointCount = 17;

// The COCO position (0-16) of an output joint, or -1 for the joints COCO
// does not have (upper neck, torso centre, waist, the arm roots, the hands).
int cocoIndex(velk::vurko::JointType type);

// The side file that maps the results' image ids to file names: FILE with a
// ".json" ending replaced by ".images.json" (else ".images.json" appended).
std::string cocoImagesPath(const std::string& resultsPath);

// Where the image list of results written to resultsPath goes: the side file
// of the file the name leads to (symlinks followed, so /dev/stdout redirected
// to out.json gives out.images.json), or "" when that is not a regular file
// (a device, a pipe, a terminal): it has no folder of its own for the list.
std::string cocoImagesPlace(const std::string& resultsPath);

// The image id of a picture whose file name (without its extension) is a
// number, as COCO's own file names are; -1 for any other name.
long long numericImageId(const std::string& path);

// A COCO keypoint results file for a whole run: a JSON array of
// {"image_id", "category_id": 1, "keypoints": [x, y, v] * 17, "score"}, one
// entry per person per processed frame, and its side file of images. Every
// processed frame is an image: a picture's id is its numeric file name when
// it has one, else (and for video frames) its position in the run counting
// from 0; when that id is taken too, the one above the largest taken. The
// ids of a dropped input are free again. Both files are written
// to temporary files beside their names and renamed into place by commit();
// without commit() (an error ended the run) neither file appears.
class CocoResults {
public:
    // Throws std::runtime_error when the folder of path cannot take a file.
    explicit CocoResults(const std::string& path);
    ~CocoResults();
    CocoResults(const CocoResults&) = delete;
    CocoResults& operator=(const CocoResults&) = delete;

    // Starts an input. When it mayFail, its frames are kept only once
    // endInput(true) is called; otherwise each frame is kept as it comes.
    void beginInput(const std::string& path, bool picture, bool mayFail);
    // One processed frame of the current input.
    void addFrame(const cv::Size& frameSize, const std::vector<velk::vurko::Skeleton>& skeletons);
    // Keeps (completed) or drops (a failed input) the current input's frames.
    void endInput(bool completed);

    // Where commit writes the image list (cocoImagesPlace); "" for none.
    const std::string& imagesPath() const { return imageList; }

    // Writes the side file (when it has a place), then the results file, each
    // renamed into place (written through when the name is a device or pipe,
    // see placeOutput).
    // A run without a single image kept writes neither: existing files stay
    // as they were. Throws std::runtime_error("Fail. Can't write <path>:
    // <reason>").
    void commit();

private:
    long long takeImageId();
    void keepPending();

    std::string path;
    std::string imageList;
    std::unique_ptr<velk::utils::files::TemporaryFile> file;
    std::ofstream out;
    bool firstEntry = true;

    std::string inputPath;
    bool inputPicture = false;
    bool provisional = false;
    long inputFrame = 0;
    std::vector<std::string> pendingEntries;  // of the current input
    std::vector<std::string> pendingImages;
    std::vector<long long> pendingIds;
    std::vector<std::string> images;  // side file entries of completed inputs

    std::set<long long> usedIds;
    long long position = 0;  // of the next image in the run
};

// One input's frames kept aside, for a run whose inputs may finish out of
// order: added to the results when the input's turn comes, so the ids and the
// order of the entries are those of a run of one input after another.
class CocoInputFrames {
public:
    CocoInputFrames(std::string path, bool picture);

    // One processed frame of the input.
    void addFrame(const cv::Size& frameSize, const std::vector<velk::vurko::Skeleton>& skeletons);
    // Adds the frames to results as an input that may fail, and ends it:
    // kept when completed, else dropped with its ids.
    void addTo(CocoResults& results, bool completed) const;

private:
    std::string path;
    bool picture;
    std::vector<std::pair<cv::Size, std::vector<velk::vurko::Skeleton>>> frames;
};

}  // namespace demo
