#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tool_arguments.hpp"
#include "utils/failure/failure.hpp"
#include "utils/files/atomic_file.hpp"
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
            velk::utils::fail("The random generator gave no key");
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

    // Owner only from the first byte; never replaces a key file already in
    // use, and never leaves a partial one.
    velk::utils::files::writeFileAtomically(path, content.text, 0600, velk::utils::files::ExistingFile::Keep);
    std::cout << "wrote three model keys to " << path << " (mode 0600)\n";
    return 0;
}

}  // namespace pose_model_tool
