#include "vurko/container/model_container.hpp"

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "inference/ir_description.hpp"
#include "vurko/container/model_failure.hpp"
#include "zip/zip_archive.hpp"

namespace velk::vurko {

namespace {

// Every way a container can be bad ends in the same message.
[[noreturn]] void failToRead() { failToOpenModel(ModelFailure::Unreadable); }

// A container that deciphers but claims what no network can be: the same
// message, with what is wrong (sizes only).
[[noreturn]] void failToRead(const std::string& why) {
    throw std::runtime_error(std::string(modelReadFailureMessage) + " " + why);
}

// The most a network description (XML text) can need; far above any real one.
constexpr std::uint64_t kMaxDescriptionSize = std::uint64_t{256} << 20;
// Deflate gives at most 1032 bytes for each compressed byte (258 from every
// 2 bits of a repeated match); a stored entry gives exactly its bytes.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Refuses an entry whose declared size the archive cannot hold or give, or
// that is above limit, before a byte of it is inflated.
void checkDeclaredSize(const ZipArchive& archive, const ZipArchiveEntry& entry, const std::string& what,
                       std::uint64_t limit, const std::string& limitReason) {
    const std::uint64_t size = entry.GetSize();
    const std::uint64_t packed = entry.GetCompressedSize();
    const std::string claims = "its " + what + " entry claims " + std::to_string(size) + " bytes";
    if (packed > archive.GetSize()) {
        failToRead(claims + " packed into " + std::to_string(packed) + ", more than the whole container");
    }
    if ((entry.GetPacking() == ZipArchiveEntry::Packing::Stored && size != packed) ||
        (entry.GetPacking() == ZipArchiveEntry::Packing::Deflated && size / kMaxDeflateRatio > packed)) {
        failToRead(claims + " from " + std::to_string(packed) + " packed, more than those can hold");
    }
    if (size > limit) {
        failToRead(claims + ", more than " + limitReason);
    }
}

// Reads the whole entry and nothing but it; the stream stops at the declared
// size (see ZipArchiveEntry). The buffer grows with the bytes that actually
// arrive, so an entry that only claims a large size costs nothing.
std::vector<char> readEntry(ZipArchiveEntry& entry) {
    const std::uint64_t size = entry.GetSize();
    std::istream* stream = entry.GetDecompressionStream();
    std::vector<char> bytes;
    while (bytes.size() < size) {
        const std::uint64_t step =
            std::min<std::uint64_t>(size - bytes.size(), std::max<std::uint64_t>(1 << 20, bytes.size()));
        const std::size_t old = bytes.size();
        bytes.resize(old + static_cast<std::size_t>(step));
        stream->read(bytes.data() + old, static_cast<std::streamsize>(step));
        if (static_cast<std::uint64_t>(stream->gcount()) != step) {
            failToRead();
        }
    }
    // Read on to the end, where a damaged entry shows.
    if (stream->peek() != std::char_traits<char>::eof() || stream->bad()) {
        failToRead();
    }
    return bytes;
}

// The weights bytes the description refers to; a description the engine
// cannot read is no network.
std::uint64_t weightsNeeded(const std::string& description) {
    try {
        return static_cast<std::uint64_t>(
            engine::weightsBytesUsed(engine::readIrDescription(description.data(), description.size())));
    } catch (const engine::EngineError&) {
        failToRead();
    }
}

}  // namespace

ModelBytes unpackModelContainer(const std::string& container) {
    std::istringstream in(container);
    try {
        auto archive = ZipArchive::Create(in);
        if (archive->GetEntriesCount() < 2) {
            failToRead();
        }
        ModelBytes model;
        // Both entries stay open while they are read, as the format's readers
        // do. The description goes first: it bounds what the weights may claim.
        auto weightsEntry = archive->GetEntry(0);
        auto descriptionEntry = archive->GetEntry(1);
        checkDeclaredSize(*archive, *descriptionEntry, "description", kMaxDescriptionSize,
                          "any network description needs (" + std::to_string(kMaxDescriptionSize) + ")");
        checkDeclaredSize(*archive, *weightsEntry, "weights", maxModelFileSize,
                          "a model file may hold (" + std::to_string(maxModelFileSize) + ")");
        const std::vector<char> description = readEntry(*descriptionEntry);
        model.description.assign(description.begin(), description.end());
        const std::uint64_t needed = weightsNeeded(model.description);
        checkDeclaredSize(*archive, *weightsEntry, "weights", needed,
                          "the " + std::to_string(needed) + " its network refers to");
        model.weights = readEntry(*weightsEntry);
        return model;
    } catch (const ZipArchiveError&) {
        failToRead();
    } catch (const std::length_error&) {
        failToRead();
    }
}

}  // namespace velk::vurko
