/*
 * Compares the files a run would write with those it reads and throws on the first clash. One pass
 * sets the named outputs against the inputs; a second, made only with a COCO file, sets that file
 * and its image list against the outputs of each input. In between, an output folder that is also
 * an input folder is refused.
 */
#include "demo/preflight/output_guard.hpp"

#include <boost/filesystem/operations.hpp>

#include "demo/batch_run.hpp"
#include "demo/output/coco_results.hpp"
#include "utils/files/file_identity.hpp"

namespace demo {

void refuseOutputsOverInputs(const DemoOptions& options) {
    using velk::utils::files::NamedFile;
    const std::string sourceOption =
        options.source.kind == FrameSource::Kind::StillImage ? "--image" : "the video file";
    // Unset options stay in the list with an empty path, as a camera does, so findClash must not
    // count empty paths as one file.
    std::vector<NamedFile> inputs = {
        {sourceOption, options.source.kind == FrameSource::Kind::Camera ? std::string() : options.source.path},
        {"--model", options.model},
        {"--weights", options.weights},
        {"--keys", options.keys},
    };
    // With --output-dir every input (a folder's files too) and every name an
    // input's outputs take is kept from the run-wide --coco-json.
    for (const BatchInput& input : expandInputs(options.inputs)) {
        inputs.push_back({"the input", input.path});
    }
    // A rerun would read the earlier run's videos as inputs and fail the
    // pictures that were done: the output folder may not be an input folder.
    for (const std::string& input : options.inputs) {
        // With an error code these calls return false instead of throwing, so an input that does
        // not exist passes here.
        boost::system::error_code error;
        if (!options.outputDirectory.empty() && boost::filesystem::is_directory(input, error) &&
            boost::filesystem::equivalent(input, options.outputDirectory, error)) {
            throw UsageError("--output-dir " + options.outputDirectory + " is also an input folder (" + input +
                             "): its outputs would become inputs of the next run");
        }
    }
    // Kept apart from inputs, as these names are compared with the COCO files only, not with
    // --output-video or --json.
    std::vector<NamedFile> cocoOthers;
    if (!options.outputDirectory.empty()) {
        for (const BatchInput& input : expandInputs(options.inputs)) {
            for (const std::string& output :
                 batchOutputs(options.outputDirectory, input.path, options.outputVideoPerInput)) {
                cocoOthers.push_back({"the output of " + input.path, output});
            }
        }
    }
    std::vector<NamedFile> outputs = {{"--output-video", options.outputVideo}, {"--json", options.json}};
    std::size_t cocoOutputs = 0;
    if (!options.cocoJson.empty()) {
        outputs.push_back({"--coco-json", options.cocoJson});
        const std::string imageList = cocoImagesPlace(options.cocoJson);
        if (!imageList.empty()) {
            outputs.push_back({"the --coco-json image list", imageList});
        }
        // Counts the COCO entries at the end of outputs: with an image list the last two of four
        // are taken below, so nothing may be appended after them.
        cocoOutputs = imageList.empty() ? 1 : 2;
    }
    if (const auto clash = velk::utils::files::findClash(inputs, outputs)) {
        throw UsageError(velk::utils::files::describeClash(*clash));
    }
    if (!options.cocoJson.empty()) {
        const std::vector<NamedFile> coco(outputs.end() - static_cast<std::ptrdiff_t>(cocoOutputs), outputs.end());
        if (const auto clash = velk::utils::files::findClash(cocoOthers, coco)) {
            throw UsageError(velk::utils::files::describeClash(*clash));
        }
    }
}

}  // namespace demo
