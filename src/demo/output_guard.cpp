/*
 * Collects the files the run reads and the files it would write, each paired with the name the
 * user knows it by, and throws UsageError when findClash reports a clash between them.
 */
#include "demo/output_guard.hpp"

#include "demo/coco_results.hpp"
#include "utils/files/file_identity.hpp"

namespace demo {

void refuseOutputsOverInputs(const DemoOptions& options) {
    using velk::utils::files::NamedFile;
    const std::string sourceOption =
        options.source.kind == FrameSource::Kind::StillImage ? "--image" : "the video file";
    // A camera has no file behind it, so its entry carries an empty path.
    std::vector<NamedFile> inputs = {
        {sourceOption, options.source.kind == FrameSource::Kind::Camera ? std::string() : options.source.path},
        {"--model", options.model},
        {"--weights", options.weights},
        {"--keys", options.keys},
    };
    for (const std::string& input : options.inputs) {
        inputs.push_back({"the input", input});
    }
    std::vector<NamedFile> outputs = {{"--output-video", options.outputVideo}, {"--json", options.json}};
    // One option yields two output files here, and the image list's path is derived, so both are
    // listed for the check.
    if (!options.cocoJson.empty()) {
        outputs.push_back({"--coco-json", options.cocoJson});
        outputs.push_back({"the --coco-json image list", cocoImagesPath(options.cocoJson)});
    }
    if (const auto clash = velk::utils::files::findClash(inputs, outputs)) {
        throw UsageError(velk::utils::files::describeClash(*clash));
    }
}

}  // namespace demo
