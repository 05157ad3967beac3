// estimate_timing MODEL KEYS CLIP THREADS: the clip's frames decoded first,
// then each estimated once through the library after one untimed frame; prints
// "ms per frame: MEDIAN" and "frames: N". The C++ side of python_overhead.py.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include <pose_demo/estimator.hpp>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: estimate_timing MODEL KEYS CLIP THREADS\n";
        return 2;
    }
    try {
        std::vector<cv::Mat> frames;
        cv::VideoCapture clip(argv[3]);
        for (cv::Mat frame; clip.read(frame);) {
            frames.push_back(frame.clone());
        }
        if (frames.empty()) {
            std::cerr << "estimate_timing: no frame in " << argv[3] << "\n";
            return 1;
        }
        pose_demo::EstimatorOptions options;
        options.model = argv[1];
        options.keys = argv[2];
        options.threads = std::atoi(argv[4]);
        pose_demo::Estimator estimator(options);
        estimator.estimate(frames.front());
        estimator.reset();
        std::vector<double> times;
        for (const cv::Mat& frame : frames) {
            const auto start = std::chrono::steady_clock::now();
            estimator.estimate(frame);
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        std::cout << "ms per frame: " << times[times.size() / 2] << "\nframes: " << frames.size() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "estimate_timing: " << error.what() << "\n";
        return 1;
    }
}
