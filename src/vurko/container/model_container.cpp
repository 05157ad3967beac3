#include "vurko/container/model_container.hpp"

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "vurko/container/model_failure.hpp"
#include "zip/zip_archive.hpp"

namespace velk::vurko {

namespace {

// Every way a container can be bad ends in the same message.
[[noreturn]] void failToRead() { failToOpenModel(ModelFailure::Unreadable); }

// Reads the whole entry and nothing but it. The buffer grows with the bytes
// that actually arrive, so an entry that only claims a huge size costs nothing.
std::vector<char> readEntry(ZipArchiveEntry& entry, std::uint64_t limit) {
    const std::uint64_t size = entry.GetSize();
    if (size > limit) {
        failToRead();
    }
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

}  // namespace

ModelBytes unpackModelContainer(const std::string& container) {
    std::istringstream in(container);
    try {
        auto archive = ZipArchive::Create(in);
        if (archive->GetEntriesCount() < 2) {
            failToRead();
        }
        ModelBytes model;
        // Entry 0 stays open while entry 1 is read, as the format's readers do.
        auto weightsEntry = archive->GetEntry(0);
        model.weights = readEntry(*weightsEntry, UINT64_MAX);
        auto descriptionEntry = archive->GetEntry(1);
        const std::vector<char> description = readEntry(*descriptionEntry, maxModelFileSize);
        model.description.assign(description.begin(), description.end());
        return model;
    } catch (const ZipArchiveError&) {
        failToRead();
    } catch (const std::length_error&) {
        failToRead();
    }
}

}  // namespace velk::vurko
