// pose_model_tool: the deployment side of the enciphered model format — key
// generation, packing a network into the container or separate files, and
// checking that a model loads and runs.

#include <algorithm>
#include <exception>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "inference/thread_policy.hpp"
#include "tool_arguments.hpp"
#include "utils/failure/failure.hpp"

namespace {

using namespace pose_model_tool;

// One command: its usage (what "pose_model_tool COMMAND --help" prints after
// "usage: "), its options and what runs it.
struct Command {
    const char* name;
    const char* usage;
    const char* summary;
    std::set<std::string> valueOptions;
    std::set<std::string> flags;
    int (*run)(const Arguments&);
};

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"keygen",
         "pose_model_tool keygen KEYFILE",
         "Writes three fresh RC4 keys to KEYFILE (mode 0600); an existing file is never replaced.",
         {},
         {},
         runKeygen},
        {"pack",
         "pose_model_tool pack --keys KEYFILE --xml NET.xml --bin NET.bin --out model.bin [--reverse-input-channels]",
         "Packs the network into one enciphered model container.",
         {"keys", "xml", "bin", "out"},
         {"reverse-input-channels"},
         runPack},
        {"pack-separate",
         "pose_model_tool pack-separate --keys KEYFILE --xml NET.xml --bin NET.bin --out-xml A --out-bin B\n"
         "                                [--reverse-input-channels]",
         "Enciphers the description and the weights into two files.",
         {"keys", "xml", "bin", "out-xml", "out-bin"},
         {"reverse-input-channels"},
         runPackSeparate},
        {"check",
         "pose_model_tool check [--keys KEYFILE] --model PATH [--weights PATH] [--image PICTURE] [--dump FILE]\n"
         "                        [--backend onednn|opencv] [--precision int8|f32] [--threads N] [--repeat N]\n"
         "                        [--profile-layers]",
         "Loads the model, runs it once (or --repeat N times) and says what ran; the key file defaults to "
         "$POSE_MODEL_KEYS.",
         {"keys", "model", "weights", "image", "dump", "backend", "precision", "threads", "repeat"},
         {"profile-layers"},
         runCheck},
    };
    return table;
}

std::string usage() {
    std::string text = "usage:\n";
    for (const Command& command : commands()) {
        text += std::string("  ") + command.usage + "\n";
    }
    return text + "  pose_model_tool COMMAND --help\n  pose_model_tool --help | --version\n";
}

// The tool's one line for a failure, in the style every failure line shares.
void reportError(const std::string& text) {
    std::cerr << "pose_model_tool: " << velk::utils::shownFailure(text) << "\n";
}

bool asksForHelp(const std::vector<std::string>& words) {
    return std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "--help" || w == "-h"; });
}

}  // namespace

int main(int argc, char** argv) {
    engine::runWithPassiveThreadWaiting(argv);
    if (argc < 2) {
        std::cerr << usage();
        return 2;
    }
    if (const std::string warning = engine::waitPolicyWarning(); !warning.empty()) {
        reportError("warning: " + warning);
    }
    const std::string name = argv[1];
    const std::vector<std::string> words(argv + 2, argv + argc);
    const auto command =
        std::find_if(commands().begin(), commands().end(), [&name](const Command& c) { return name == c.name; });
    try {
        if (command != commands().end()) {
            if (asksForHelp(words)) {
                std::cout << "usage: " << command->usage << "\n" << command->summary << "\n";
                return 0;
            }
            return command->run(Arguments(words, command->valueOptions, command->flags));
        }
        if (name == "--help" || name == "-h" || name == "help") {
            std::cout << usage();
            return 0;
        }
        if (name == "--version") {
            std::cout << "pose_model_tool " << POSE_VERSION << "\n";
            return 0;
        }
        throw UsageError("unknown command " + name);
    } catch (const UsageError& error) {
        reportError(error.what());
        std::cerr << (command != commands().end() ? std::string("usage: ") + command->usage + "\n" : usage());
        return 2;
    } catch (const std::exception& error) {
        reportError(error.what());
        return 1;
    }
}
