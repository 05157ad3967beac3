// pose_model_tool: the deployment side of the enciphered model format — key
// generation, packing a network into the container or separate files, and
// checking that a model loads and runs.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "inference/thread_policy.hpp"
#include "tool_arguments.hpp"

namespace {

// Goes to stdout with status 0 when help is asked for, and to stderr with status 2 after a misuse.
const char* const usage =
    "usage:\n"
    "  pose_model_tool keygen KEYFILE\n"
    "  pose_model_tool pack --keys KEYFILE --xml NET.xml --bin NET.bin --out model.bin [--reverse-input-channels]\n"
    "  pose_model_tool pack-separate --keys KEYFILE --xml NET.xml --bin NET.bin --out-xml A --out-bin B\n"
    "                                [--reverse-input-channels]\n"
    "  pose_model_tool check [--keys KEYFILE] --model PATH [--weights PATH] [--image PICTURE] [--dump FILE]\n"
    "                        [--backend onednn|opencv] [--precision int8|f32] [--threads N] [--repeat N]\n"
    "                        [--profile-layers]\n"
    "  pose_model_tool --help | --version\n";

// The tool's one line for a failure: "pose_model_tool: <text>".
void reportError(const std::string& text) { std::cerr << "pose_model_tool: " << text << "\n"; }

}  // namespace

int main(int argc, char** argv) {
    engine::runWithPassiveThreadWaiting(argv);
    using namespace pose_model_tool;
    // The code below reads argv[1] and starts a range at argv + 2, so at least one word after the
    // program name is needed. With exactly one, as in "pose_model_tool check", the range is empty
    // and words has no elements.
    if (argc < 2) {
        std::cerr << usage;
        return 2;
    }
    // A warning does not stop the command. It goes to stderr, which leaves stdout to the command's
    // own output.
    if (const std::string warning = engine::waitPolicyWarning(); !warning.empty()) {
        reportError("warning: " + warning);
    }
    const std::string command = argv[1];
    const std::vector<std::string> words(argv + 2, argv + argc);
    // Arguments are parsed inside the try block, so a bad option ends in the same handlers as a
    // failure in the command itself.
    try {
        if (command == "keygen") {
            // With both option sets empty, any word starting with "--" is refused, and the key
            // file arrives as a positional word.
            return runKeygen(Arguments(words, {}, {}));
        }
        if (command == "pack") {
            return runPack(Arguments(words, {"keys", "xml", "bin", "out"}, {"reverse-input-channels"}));
        }
        if (command == "pack-separate") {
            return runPackSeparate(
                Arguments(words, {"keys", "xml", "bin", "out-xml", "out-bin"}, {"reverse-input-channels"}));
        }
        if (command == "check") {
            // These sets only say which names are accepted. A missing option is not noticed here,
            // only when the command asks for it through required().
            return runCheck(Arguments(
                words, {"keys", "model", "weights", "image", "dump", "backend", "precision", "threads", "repeat"},
                {"profile-layers"}));
        }
        if (command == "--help" || command == "-h" || command == "help") {
            std::cout << usage;
            return 0;
        }
        if (command == "--version") {
            std::cout << "pose_model_tool " << POSE_VERSION << "\n";
            return 0;
        }
        // Thrown rather than printed here, so that the handler below adds the usage text and
        // returns 2.
        throw UsageError("unknown command " + command);
    } catch (const UsageError& error) {
        // Handlers are tried in order, so this one must stay ahead of the general one to keep
        // misuse (status 2, with usage) distinct from other failures (status 1).
        reportError(error.what());
        std::cerr << usage;
        return 2;
    } catch (const std::exception& error) {
        reportError(error.what());
        return 1;
    }
}
