// pose_consumer MODEL KEYS INPUT: every frame's people of a video (or of one
// picture, .png or .jpg), one line per joint: "FRAME ID TYPE X Y".
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <pose_demo/estimator.hpp>

namespace {

// Matches the last four characters, case included: "a.jpg" gives ".jpg" and counts as a picture,
// while "a.JPG" or "a.jpeg" is opened as a video.
bool isPicture(const std::string& path) {
    // Without the length check, a three-character path would wrap 3 - 4 to a huge offset and
    // substr would throw.
    const std::string ending = path.size() >= 4 ? path.substr(path.size() - 4) : path;
    return ending == ".png" || ending == ".jpg";
}

// A frame with no people prints nothing, so frame numbers in the output can skip.
void print(int frame, const std::vector<pose_demo::Person>& people) {
    for (const pose_demo::Person& person : people) {
        for (const pose_demo::Joint& joint : person.joints) {
            std::cout << frame << ' ' << person.id << ' ' << joint.type << ' ' << joint.x << ' ' << joint.y << '\n';
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: pose_consumer MODEL KEYS INPUT\n";
        return 2;
    }
    try {
        pose_demo::EstimatorOptions options;
        options.model = argv[1];
        options.keys = argv[2];
        // Built once, since the video loop below puts every frame through this same estimator.
        pose_demo::Estimator estimator(options);
        const std::string input = argv[3];
        if (isPicture(input)) {
            const cv::Mat picture = cv::imread(input, cv::IMREAD_COLOR);
            // imread signals failure with an empty Mat, not an exception, so the catch below would
            // miss it.
            if (picture.empty()) {
                std::cerr << "pose_consumer: cannot read " << input << "\n";
                return 1;
            }
            print(0, estimator.estimate(picture));
            return 0;
        }
        cv::VideoCapture video(input);
        if (!video.isOpened()) {
            std::cerr << "pose_consumer: cannot open " << input << "\n";
            return 1;
        }
        cv::Mat frame;
        // read() returns false when it gets no frame, ending the loop; numbering starts at 0.
        for (int number = 0; video.read(frame); ++number) {
            print(number, estimator.estimate(frame));
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "pose_consumer: " << error.what() << "\n";
        return 1;
    }
}
