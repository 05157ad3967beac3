#include "demo/batch_run.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "demo/report/program_messages.hpp"
#include "demo/safety/interruption.hpp"
#include "utils/files/atomic_file.hpp"

namespace demo {

namespace fs = boost::filesystem;

namespace {

constexpr std::array<const char*, 9> kPictureExtensions = {".png",  ".jpg",  ".jpeg", ".bmp", ".tif",
                                                           ".tiff", ".webp", ".ppm",  ".pgm"};
constexpr std::array<const char*, 10> kVideoExtensions = {".mp4", ".avi", ".mkv",  ".mov", ".webm",
                                                          ".m4v", ".mpg", ".mpeg", ".wmv", ".flv"};

std::string lowerExtension(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

template <std::size_t N>
bool hasExtension(const std::string& path, const std::array<const char*, N>& extensions) {
    const std::string extension = lowerExtension(path);
    return std::any_of(extensions.begin(), extensions.end(), [&](const char* e) { return extension == e; });
}

struct OutputNames {
    std::string json, video;
};

OutputNames outputNames(const std::string& directory, const std::string& input) {
    const fs::path dir(directory);
    const std::string name = fs::path(input).stem().string();
    return {(dir / (name + ".jsonl")).string(), (dir / (name + ".mp4")).string()};
}

class InputFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws InputFailed when one of the input's outputs is the input itself,
// another input of the run or a file to keep. The unfinished names are fresh
// and created exclusively: nothing can be under them yet.
void refuseReplacing(const BatchInput& input, const OutputNames& out, bool video, const std::vector<BatchInput>& inputs,
                     const std::vector<velk::utils::files::NamedFile>& keep) {
    using velk::utils::files::sameFile;
    std::vector<std::string> outputs = {out.json};
    if (video) {
        outputs.push_back(out.video);
    }
    for (const std::string& output : outputs) {
        if (sameFile(output, input.path)) {
            throw InputFailed("its output " + output + " would replace it");
        }
        for (const BatchInput& other : inputs) {
            if (sameFile(output, other.path)) {
                throw InputFailed("its output " + output + " would replace the input " + other.path);
            }
        }
        for (const auto& file : keep) {
            if (!file.path.empty() && sameFile(output, file.path)) {
                throw InputFailed("its output " + output + " would replace the " + file.option + " file " + file.path);
            }
        }
    }
}

}  // namespace

bool isPictureName(const std::string& path) { return hasExtension(path, kPictureExtensions); }

bool isVideoName(const std::string& path) { return hasExtension(path, kVideoExtensions); }

std::vector<BatchInput> expandInputs(const std::vector<std::string>& named) {
    std::vector<BatchInput> inputs;
    for (const std::string& path : named) {
        boost::system::error_code error;
        if (!fs::is_directory(path, error)) {
            inputs.push_back({path, isPictureName(path), ""});
            continue;
        }
        std::vector<BatchInput> files;
        for (fs::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (name.empty() || name.front() == '.' || !(isPictureName(name) || isVideoName(name))) {
                continue;
            }
            // An entry that cannot be looked at (a symlink loop) fails alone.
            boost::system::error_code statusError;
            const fs::file_status status = fs::status(entry->path(), statusError);
            if (statusError) {
                files.push_back({entry->path().string(), isPictureName(name), "cannot read: " + statusError.message()});
            } else if (fs::is_regular_file(status)) {
                files.push_back({entry->path().string(), isPictureName(name), ""});
            }
        }
        if (error) {
            inputs.push_back({path, false, "cannot list the folder: " + error.message()});
            continue;
        }
        std::sort(files.begin(), files.end(), [](const BatchInput& a, const BatchInput& b) { return a.path < b.path; });
        inputs.insert(inputs.end(), files.begin(), files.end());
    }
    return inputs;
}

std::vector<std::string> batchOutputs(const std::string& outputDirectory, const std::string& input, bool video) {
    const OutputNames out = outputNames(outputDirectory, input);
    return video ? std::vector<std::string>{out.json, out.video} : std::vector<std::string>{out.json};
}

int runBatch(const std::vector<BatchInput>& inputs, const BatchSettings& settings, const ProcessFunction& process,
             StageProfile& profile, const StartInput& startInput, const WrapProcess& wrap, std::ostream& errors) {
    using velk::utils::files::TemporaryFile;
    constexpr unsigned kOutputMode = 0666;
    boost::system::error_code madeError;
    fs::create_directories(settings.outputDirectory, madeError);
    if (madeError || !fs::is_directory(settings.outputDirectory)) {
        throw std::runtime_error("cannot make the output folder " + settings.outputDirectory);
    }

    std::map<std::string, std::string> inputOfName;  // NAME -> the input that wrote it
    int failed = 0;
    for (const BatchInput& input : inputs) {
        if (interruptionSignal() != 0) {
            break;
        }
        const std::string name = fs::path(input.path).stem().string();
        const OutputNames out = outputNames(settings.outputDirectory, input.path);
        bool videoPlaced = false;
        bool completed = false;
        bool interrupted = false;
        try {
            if (!input.error.empty()) {
                throw InputFailed(input.error);
            }
            const auto [taken, isNew] = inputOfName.emplace(name, input.path);
            if (!isNew) {
                throw InputFailed("its outputs would replace those of " + taken->second);
            }
            refuseReplacing(input, out, settings.video, inputs, settings.keep);

            const FrameSource source = {input.picture ? FrameSource::Kind::StillImage : FrameSource::Kind::VideoFile, 0,
                                        input.path};
            // Left undestroyed when a read of it was left behind after a signal.
            auto owned = std::make_unique<ImageProvider>();
            ImageProvider& provider = *owned;
            try {
                openSource(provider, source);
            } catch (const std::runtime_error&) {
                throw InputFailed(input.picture ? "cannot read the picture" : "cannot open the video");
            }
            startInput(provider);

            // Unfinished outputs have names of this run's own, hidden from the
            // folder's listing; the video's keeps its extension for the encoder.
            TemporaryFile json(out.json, kOutputMode);
            std::unique_ptr<TemporaryFile> video;
            LoopSettings loop;
            loop.window = false;
            loop.maxFrames = input.picture ? 1 : settings.maxFrames;
            loop.json = json.path();
            if (settings.video) {
                video = std::make_unique<TemporaryFile>(out.video, kOutputMode, true);
                loop.outputVideo = video->path();
            }
            long frames = 0;
            const ProcessFunction counted = [&](cv::Mat frame) {
                ++frames;
                return process(std::move(frame));
            };
            const LoopEnd end =
                runFrameLoop(provider, source, loop, wrap ? wrap(input, provider, counted) : counted, profile);
            if (workAbandoned()) {
                static_cast<void>(owned.release());
            }
            if (end == LoopEnd::Interrupted) {
                interrupted = true;
            } else {
                if (frames == 0) {
                    throw InputFailed("no frame");
                }
                // The JSON Lines last: its final name says the input is done.
                if (video) {
                    video->commit();
                    videoPlaced = !video->inPlace();
                }
                json.commit();
                completed = true;
            }
        } catch (const std::exception& error) {
            if (videoPlaced) {
                boost::system::error_code ignored;
                fs::remove(out.video, ignored);
            }
            reportError(input.path + ": " + error.what(), errors);
            ++failed;
        }
        if (settings.inputEnded) {
            settings.inputEnded(input, completed);
        }
        if (interrupted) {
            break;
        }
    }
    return failed;
}

}  // namespace demo
