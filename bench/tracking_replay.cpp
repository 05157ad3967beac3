// Both trackers' identity scores on a labelled clip, from the skeletons a
// pose_demo run wrote with --json: cheap to repeat for any network option
// (--scale, thresholds), since the network ran once in that run. The default
// tracker's ids are the run's own (run it with --tracker frame); the memory
// tracker is fed the same skeletons with the clip's frames.
//
//   tracking_replay [--track-memory N] RUN.jsonl CLIP_NAME
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tracking_clips.hpp"
#include "vurko/tracking/memory_user_tracker.hpp"

namespace {

using velk::vurko::JointType;
using velk::vurko::Skeleton;

// One JSON Lines record's people, keypoints in frame fractions as the trackers take them.
std::vector<Skeleton> peopleOf(const nlohmann::json& record) {
    std::vector<Skeleton> people;
    for (const auto& person : record.at("people")) {
        Skeleton s;
        s.id = person.at("id").get<int>();
        for (const auto& k : person.at("keypoints")) {
            s.keypoints[static_cast<JointType>(k.at("type").get<int>())] = {
                k.at("nx").get<float>(), k.at("ny").get<float>(), k.at("score").get<float>(), {}};
        }
        people.push_back(s);
    }
    return people;
}

void print(const char* tracker, const pose_test::IdentityScores& s) {
    std::printf("%-7s IDF1 %5.1f  ids %3d  switches %3d  fragmentations %3d\n", tracker, 100.0 * s.idf1, s.distinctIds,
                s.idSwitches, s.fragmentations);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int memory = -1;
    if (args.size() >= 2 && args[0] == "--track-memory") {
        memory = std::atoi(args[1].c_str());
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 2 || memory < -1) {
        std::cerr << "usage: tracking_replay [--track-memory N] RUN.jsonl CLIP_NAME\n";
        return 2;
    }
    try {
        const pose_test::LabelledClip clip = pose_test::loadLabelledClip(args[1]);
        std::ifstream in(args[0]);
        if (!in) throw std::runtime_error("cannot read " + args[0]);
        velk::vurko::MemoryUserTracker tracker(memory >= 0 ? memory : clip.memoryFrames);
        std::vector<std::vector<Skeleton>> frameRun;
        std::vector<std::vector<Skeleton>> memoryRun;
        std::string line;
        while (frameRun.size() < clip.frames.size() && std::getline(in, line)) {
            frameRun.push_back(peopleOf(nlohmann::json::parse(line)));
            tracker.addSkeletons(frameRun.back(), clip.frames[frameRun.size() - 1]);
            memoryRun.push_back(tracker.getSkeletons());
        }
        if (frameRun.size() != clip.frames.size()) {
            throw std::runtime_error(args[0] + " holds " + std::to_string(frameRun.size()) + " frames, the clip " +
                                     std::to_string(clip.frames.size()));
        }
        std::printf("%s: %d people\n", args[1].c_str(), pose_test::scoreRun(clip, frameRun).people);
        print("frame", pose_test::scoreRun(clip, frameRun));
        print("memory", pose_test::scoreRun(clip, memoryRun));
    } catch (const std::exception& e) {
        std::cerr << "tracking_replay: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
