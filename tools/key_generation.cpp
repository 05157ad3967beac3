#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tool_arguments.hpp"
#include "vurko/container/model_keys.hpp"

namespace pose_model_tool {
namespace {

using velk::vurko::ModelKeyKind;
using velk::vurko::ModelKeys;

// Wipes the key text on every way out.
struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

struct ClosedFile {
    std::FILE* file = nullptr;
    ~ClosedFile() {
        if (file) std::fclose(file);
    }
};

}  // namespace

int runKeygen(const Arguments& arguments) {
    if (arguments.positional().size() != 1) {
        throw UsageError("keygen takes one key file path");
    }
    const std::string path = arguments.positional()[0];

    WipedText content;
    content.text.reserve(3 * (4 + 2 * ModelKeys::keyLength + 1) + 128);  // no reallocation, no stray copies
    content.text += "# pose_demo model keys: keep this file secret\n";
    for (const auto kind : {ModelKeyKind::Zip, ModelKeyKind::Xml, ModelKeyKind::Bin}) {
        std::array<unsigned char, ModelKeys::keyLength> key{};
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
            throw std::runtime_error("Fail. The random generator gave no key");
        }
        static const char digits[] = "0123456789abcdef";
        content.text += ModelKeys::name(kind);
        content.text += ' ';
        for (const unsigned char byte : key) {
            content.text += digits[byte >> 4];
            content.text += digits[byte & 15];
        }
        content.text += '\n';
        OPENSSL_cleanse(key.data(), key.size());
    }

    // "x": create only, never replace an existing file (keys already in use).
    ClosedFile out;
    out.file = std::fopen(path.c_str(), "wx");
    if (!out.file) {
        if (errno == EEXIST) {
            throw std::runtime_error("Fail. " + path + " exists; not overwriting a key file");
        }
        throw std::runtime_error("Fail. Can't create " + path + ": " + std::strerror(errno));
    }
    // Owner only, before any key byte is in the file.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    const bool written = std::fwrite(content.text.data(), 1, content.text.size(), out.file) == content.text.size();
    const bool closed = std::fclose(out.file) == 0;
    out.file = nullptr;
    if (!written || !closed) {
        std::filesystem::remove(path);
        throw std::runtime_error("Fail. Can't write " + path);
    }
    std::cout << "wrote three model keys to " << path << " (mode 0600)\n";
    return 0;
}

}  // namespace pose_model_tool
