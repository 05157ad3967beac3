// pose_demo: finds every person in each frame of a camera or video file and
// draws their tracked skeletons. The data flow: load the network, open the
// source, then per frame resize -> network -> skeleton assembly -> drawing.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "demo/demo_options.hpp"
#include "demo/frame_loop.hpp"
#include "demo/frame_source.hpp"
#include "demo/stage_profile.hpp"
#include "processing/context.hpp"
#include "vurko/assembly/human_pose_hll_block.hpp"
#include "vurko/cnn/human_pose_cnn_block.hpp"
#include "vurko/cnn/resize_hpe_block.hpp"
#include "vurko/container/model_keys.hpp"
#include "vurko/model/context_keys.hpp"

namespace context_key = velk::vurko::context_key;

using velk::vurko::Skeleton;

namespace {

std::unique_ptr<velk::processing::ProcessingBlock> cnn;
velk::vurko::HumanPoseHLLBlock hll;
velk::vurko::ResizeHPEBlock resizeBlock(cv::Size(velk::vurko::defaultInputWidth, velk::vurko::defaultInputHeight),
                                        velk::vurko::letterboxBorder);
demo::StageProfile profile;

// Exception texts may span lines (OpenCV's do); the program reports one line.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

int fail(const std::string& message) {
    std::cerr << "pose_demo: " << oneLine(message) << std::endl;
    return 1;
}

demo::LoopSettings loopSettings(const demo::DemoOptions& options) {
    demo::LoopSettings settings;
    settings.window = options.window;
    settings.maxFrames = options.maxFrames;
    settings.outputVideo = options.outputVideo;
    settings.json = options.json;
    return settings;
}

}  // namespace

// Loads the network; a block held before is deleted after the new one is stored.
void init(const demo::DemoOptions& options) {
    std::unique_ptr<velk::processing::ProcessingBlock> block =
        std::make_unique<velk::vurko::HumanPoseCNNBlock>(options.model, options.weights, options.keys);
    cnn.swap(block);
}

std::vector<Skeleton> process(cv::Mat frame) {
    velk::processing::Context context;
    context.put(context_key::image, frame);
    {
        demo::StageTimer timer(profile, demo::Stage::Resize);
        resizeBlock(context);
    }
    {
        demo::StageTimer timer(profile, demo::Stage::Cnn);
        (*cnn)(context);
    }
    {
        demo::StageTimer timer(profile, demo::Stage::Assembly);
        hll(context);
    }
    return *velk::processing::getValue<std::shared_ptr<std::vector<Skeleton>>>(context, context_key::skeletons);
}

int main(int argc, char** argv) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);

    demo::CommandLine commandLine;
    try {
        commandLine = demo::parseCommandLine(argc, argv, std::getenv(velk::vurko::modelKeysEnvironmentVariable));
    } catch (const demo::UsageError& error) {
        std::cerr << "pose_demo: " << error.what() << "\nTry 'pose_demo --help'." << std::endl;
        return 2;
    }
    if (commandLine.action == demo::Action::Help) {
        std::cout << demo::usageText();
        return 0;
    }
    if (commandLine.action == demo::Action::Version) {
        std::cout << "pose_demo " << POSE_DEMO_VERSION << std::endl;
        return 0;
    }
    for (const std::string& warning : commandLine.warnings) {
        std::cerr << "pose_demo: " << warning << std::endl;
    }
    const demo::DemoOptions& options = commandLine.options;

    try {
        init(options);
        demo::ImageProvider provider;
        demo::openSource(provider, options.source);
        const demo::LoopEnd end = demo::runFrameLoop(provider, options.source, loopSettings(options), process, profile);
        if (options.profile) {
            std::cerr << profile.report();
        }
        if (end == demo::LoopEnd::SourceStopped) {
            return fail(demo::describeSource(options.source) + " stopped delivering frames");
        }
        return 0;
    } catch (const std::exception& error) {
        return fail(error.what());
    } catch (...) {
        return fail("unexpected error");
    }
}
