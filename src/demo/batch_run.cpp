#include "demo/batch_run.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "demo/interruption.hpp"
#include "demo/program_messages.hpp"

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

void removeQuietly(const std::string& path) {
    boost::system::error_code ignored;
    fs::remove(path, ignored);
}

// The video writer picks its container from the name's extension, which the
// unfinished name (.NAME.mp4.part) does not end with: it writes through a link
// named NAME.mp4 in a private folder that points at the unfinished file.
class LinkFolder {
public:
    LinkFolder() = default;
    LinkFolder(const LinkFolder&) = delete;
    LinkFolder& operator=(const LinkFolder&) = delete;
    ~LinkFolder() {
        if (!folder.empty()) {
            boost::system::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    }

    std::string linkTo(const std::string& target, const std::string& name) {
        if (folder.empty()) {
            try {
                folder = fs::temp_directory_path() / fs::unique_path("pose_demo_%%%%-%%%%-%%%%");
                fs::create_directory(folder);
            } catch (const fs::filesystem_error& error) {
                folder.clear();
                const char* named = std::getenv("TMPDIR");
                throw std::runtime_error("cannot make a private folder in the temporary folder " +
                                         (named != nullptr ? std::string("TMPDIR=") + named : std::string("/tmp")) +
                                         ": " + error.code().message());
            }
        }
        const fs::path link = folder / name;
        boost::system::error_code ignored;
        fs::remove(link, ignored);
        fs::create_symlink(fs::absolute(target), link);
        return link.string();
    }

private:
    fs::path folder;
};

struct OutputNames {
    std::string json, jsonPart, video, videoPart;
};

OutputNames outputNames(const std::string& directory, const std::string& name) {
    const fs::path dir(directory);
    return {(dir / (name + ".jsonl")).string(), (dir / ("." + name + ".jsonl.part")).string(),
            (dir / (name + ".mp4")).string(), (dir / ("." + name + ".mp4.part")).string()};
}

class InputFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws InputFailed when one of the input's outputs, finished or not, is the
// input itself, another input of the run or a file to keep.
void refuseReplacing(const BatchInput& input, const OutputNames& out, bool video, const std::vector<BatchInput>& inputs,
                     const std::vector<velk::utils::files::NamedFile>& keep) {
    using velk::utils::files::sameFile;
    std::vector<std::string> outputs = {out.json, out.jsonPart};
    if (video) {
        outputs.insert(outputs.end(), {out.video, out.videoPart});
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
        std::vector<std::string> files;
        for (fs::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (name.empty() || name.front() == '.' || !fs::is_regular_file(entry->path())) {
                continue;
            }
            if (isPictureName(name) || isVideoName(name)) {
                files.push_back(entry->path().string());
            }
        }
        if (error) {
            inputs.push_back({path, false, "cannot list the folder: " + error.message()});
            continue;
        }
        std::sort(files.begin(), files.end());
        for (const std::string& file : files) {
            inputs.push_back({file, isPictureName(file), ""});
        }
    }
    return inputs;
}

int runBatch(const std::vector<BatchInput>& inputs, const BatchSettings& settings, const ProcessFunction& process,
             StageProfile& profile, const StartInput& startInput, const WrapProcess& wrap, std::ostream& errors) {
    boost::system::error_code madeError;
    fs::create_directories(settings.outputDirectory, madeError);
    if (madeError || !fs::is_directory(settings.outputDirectory)) {
        throw std::runtime_error("cannot make the output folder " + settings.outputDirectory);
    }

    LinkFolder links;
    std::map<std::string, std::string> inputOfName;  // NAME -> the input that wrote it
    int failed = 0;
    for (const BatchInput& input : inputs) {
        if (interruptionSignal() != 0) {
            break;
        }
        const std::string name = fs::path(input.path).stem().string();
        const OutputNames out = outputNames(settings.outputDirectory, name);
        bool videoPlaced = false;
        bool completed = false;
        bool writing = false;  // before, an entry under an output name is not this input's to remove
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
            writing = true;
            // A stale unfinished entry (a symlink too) is replaced, never written through.
            removeQuietly(out.jsonPart);
            removeQuietly(out.videoPart);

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

            LoopSettings loop;
            loop.window = false;
            loop.maxFrames = input.picture ? 1 : settings.maxFrames;
            loop.json = out.jsonPart;
            if (settings.video) {
                loop.outputVideo = links.linkTo(out.videoPart, name + ".mp4");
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
                removeQuietly(out.jsonPart);
                removeQuietly(out.videoPart);
                interrupted = true;
            } else {
                if (frames == 0) {
                    throw InputFailed("no frame");
                }
                // The JSON Lines last: its final name says the input is done.
                if (settings.video) {
                    fs::rename(out.videoPart, out.video);
                    videoPlaced = true;
                }
                fs::rename(out.jsonPart, out.json);
                completed = true;
            }
        } catch (const std::exception& error) {
            if (writing) {
                removeQuietly(out.jsonPart);
                removeQuietly(out.videoPart);
            }
            if (videoPlaced) {
                removeQuietly(out.video);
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
