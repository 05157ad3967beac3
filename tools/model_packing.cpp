
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "input_channel_reversal.hpp"
#include "output_guard.hpp"
#include "tool_arguments.hpp"
#include "utils/binaryio/rc4_cipher.hpp"
#include "utils/failure/failure.hpp"
#include "utils/files/atomic_file.hpp"
#include "utils/files/file_checks.hpp"
#include "vurko/container/model_container.hpp"
#include "vurko/container/model_keys.hpp"
#include "zip/zip_writer.hpp"

namespace pose_model_tool {
namespace {

using velk::vurko::ModelKeyKind;
using velk::vurko::ModelKeys;

// Each input must fit the reader's 32-bit sizes; a device or pipe could
// deliver without end, so only regular files are taken.
std::string readInput(const std::string& path) {
    namespace files = velk::utils::files;
    const files::FileKind kind = files::kindOf(path);
    if (kind == files::FileKind::Missing) {
        throw std::runtime_error("Fail. Can't open " + path + ": " + std::strerror(ENOENT));
    }
    if (kind != files::FileKind::Regular) {
        throw std::runtime_error("Fail. " + path + " is " + files::describeKind(kind) + ", not a regular file");
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        throw std::runtime_error("Fail. Can't open " + path + ": " + std::strerror(errno));
    }
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > velk::vurko::maxModelFileSize) {
        throw std::runtime_error("Fail. " + path + " is 2 GiB or more, which the reader refuses");
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    in.read(bytes.data(), size);
    if (in.gcount() != size) {
        throw std::runtime_error("Fail. Can't read " + path + ": it ended before its size");
    }
    return bytes;
}

// The IR pair, with the input channels reversed when asked.
struct Network {
    std::string xml;
    std::string weights;
};

Network readNetwork(const Arguments& arguments) {
    Network network{readInput(arguments.required("xml")), readInput(arguments.required("bin"))};
    if (arguments.flag("reverse-input-channels")) {
        const auto rewritten = reverseInputChannels(network.xml, network.weights);
        for (const auto& name : rewritten) {
            std::cout << "reversed the input channels of " << name << "\n";
        }
    }
    requireReadableNetwork(network.xml, network.weights);
    return network;
}

// Enciphers bytes in place as one RC4 stream; the key is wiped once its
// schedule is set.
void encipher(ModelKeys& keys, ModelKeyKind kind, std::string& bytes) {
    velk::utils::binaryio::Rc4Cipher cipher(keys.data(kind), ModelKeys::keyLength);
    keys.wipe(kind);
    auto* data = reinterpret_cast<unsigned char*>(bytes.data());
    cipher.apply(data, data, bytes.size());
}

void writeOutput(const std::string& path, const std::string& bytes) {
    // The reader carries file sizes in 32 bits.
    if (bytes.size() > velk::vurko::maxModelFileSize) {
        velk::utils::fail(path + " would be 2 GiB or more, which the reader refuses");
    }
    // Never a partial file in place: a full disk leaves the old one or none.
    velk::utils::files::writeFileAtomically(path, bytes, 0666);
    std::cout << "wrote " << path << " (" << bytes.size() << " bytes)\n";
}

}  // namespace

int runPack(const Arguments& arguments) {
    const std::string out = arguments.required("out");
    refuseOutputsOverInputs(arguments, {"xml", "bin", "keys"}, {"out"});
    ModelKeys keys(arguments.required("keys"), {ModelKeyKind::Zip});
    const Network network = readNetwork(arguments);
    // Entry 0 the weights, entry 1 the description: the order is the format.
    std::string container = writeZipArchive({{"model.weights", network.weights}, {"model.xml", network.xml}});
    encipher(keys, ModelKeyKind::Zip, container);
    writeOutput(out, container);
    return 0;
}

int runPackSeparate(const Arguments& arguments) {
    const std::string outXml = arguments.required("out-xml");
    const std::string outBin = arguments.required("out-bin");
    refuseOutputsOverInputs(arguments, {"xml", "bin", "keys"}, {"out-xml", "out-bin"});
    ModelKeys keys(arguments.required("keys"), {ModelKeyKind::Xml, ModelKeyKind::Bin});
    Network network = readNetwork(arguments);
    encipher(keys, ModelKeyKind::Xml, network.xml);
    encipher(keys, ModelKeyKind::Bin, network.weights);
    writeOutput(outXml, network.xml);
    writeOutput(outBin, network.weights);
    return 0;
}

}  // namespace pose_model_tool
