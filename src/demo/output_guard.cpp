#include "demo/output_guard.hpp"

#include "utils/files/file_identity.hpp"

namespace demo {

void refuseOutputsOverInputs(const DemoOptions& options) {
    using velk::utils::files::NamedFile;
    const std::string sourceOption =
        options.source.kind == FrameSource::Kind::StillImage ? "--image" : "the video file";
    const std::vector<NamedFile> inputs = {
        {sourceOption, options.source.kind == FrameSource::Kind::Camera ? std::string() : options.source.path},
        {"--model", options.model},
        {"--weights", options.weights},
        {"--keys", options.keys},
    };
    const std::vector<NamedFile> outputs = {{"--output-video", options.outputVideo}, {"--json", options.json}};
    if (const auto clash = velk::utils::files::findClash(inputs, outputs)) {
        throw UsageError(velk::utils::files::describeClash(*clash));
    }
}

}  // namespace demo
