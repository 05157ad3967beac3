#pragma once

#include <string>
#include <string_view>
#include <vector>

// Builds a zip archive in memory, entries in the given order.
struct ZipWriterEntry {
    std::string name;
    std::string_view bytes;  // must stay valid until writeZipArchive returns
};

// compress: deflate each entry, else store it. Throws ZipArchiveError.
std::string writeZipArchive(const std::vector<ZipWriterEntry>& entries, bool compress = true);
