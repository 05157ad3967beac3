#include "vurko/container/model_keys.hpp"
#include "vurko/model/failure.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "utils/files/file_checks.hpp"

namespace velk::vurko {
namespace {

// A key file holds three lines of about 260 characters; anything far larger
// is not one.
constexpr std::size_t maxKeyFileSize = 64 * 1024;

// Holds the file's text and wipes it on every way out.
struct WipedText {
    std::vector<char> bytes;
    ~WipedText() {
        if (!bytes.empty()) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void failAt(const std::string& path, std::size_t line, const std::string& why) {
    fail("Model key file \"" + path + "\", line " + std::to_string(line) + ": " + why);
}

// Reads the whole key file into text with one read into storage of the final
// size: no reallocation leaves stray copies.
// Read to the end, so a pipe serves as well as a file (keys kept off disk).
void readKeyFile(const std::string& path, WipedText& text) {
    int errorNumber = 0;
    switch (utils::files::readBounded(path, maxKeyFileSize, text.bytes, errorNumber)) {
        case utils::files::BoundedRead::Ok: break;
        case utils::files::BoundedRead::Directory: fail("Model key file \"" + path + "\" is a directory");
        case utils::files::BoundedRead::CannotOpen:
            fail("Can't open model key file \"" + path + "\": " + std::strerror(errorNumber));
        case utils::files::BoundedRead::TooLarge: fail("Model key file \"" + path + "\" is too large to be a key file");
        case utils::files::BoundedRead::ReadError:
            fail("Can't read model key file \"" + path + "\": " + std::strerror(errorNumber));
    }
}

// A trimmed, non-comment line: the key's name, then its digits.
struct KeyLine {
    std::string_view name;
    std::string_view digits;
};

KeyLine splitKeyLine(std::string_view line) {
    std::size_t nameEnd = 0;
    while (nameEnd < line.size() && !isBlank(line[nameEnd])) {
        ++nameEnd;
    }
    return {line.substr(0, nameEnd), trim(line.substr(nameEnd))};
}

// The ModelKeyKind index of a key name, or -1.
int keyIndex(std::string_view keyName) {
    int index = -1;
    for (const auto kind : {ModelKeyKind::Zip, ModelKeyKind::Xml, ModelKeyKind::Bin}) {
        if (keyName == ModelKeys::name(kind)) {
            index = static_cast<int>(kind);
        }
    }
    return index;
}

// Decodes pairs of hex digits into destination (when not null), byte by byte;
// false at the first character that is not a hex digit.
bool decodeHex(std::string_view digits, unsigned char* destination) {
    for (std::size_t i = 0; 2 * i + 1 < digits.size(); ++i) {
        const int high = hexValue(digits[2 * i]);
        const int low = hexValue(digits[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        if (destination != nullptr) {
            destination[i] = static_cast<unsigned char>(high * 16 + low);
        }
    }
    return true;
}

}  // namespace

const char* ModelKeys::name(ModelKeyKind kind) {
    switch (kind) {
        case ModelKeyKind::Zip: return "zip";
        case ModelKeyKind::Xml: return "xml";
        case ModelKeyKind::Bin: return "bin";
    }
    return "?";
}

std::string ModelKeys::resolvePath(const std::string& explicitPath) {
    if (!explicitPath.empty()) {
        return explicitPath;
    }
    const char* fromEnvironment = std::getenv(modelKeysEnvironmentVariable);
    if (fromEnvironment && *fromEnvironment) {
        return fromEnvironment;
    }
    fail(std::string("The model is enciphered and no key file is given: pass --keys PATH or set ") +
         modelKeysEnvironmentVariable);
}

ModelKeys::ModelKeys(const std::string& path, std::initializer_list<ModelKeyKind> wanted) {
    WipedText text;
    readKeyFile(path, text);

    std::array<bool, 3> seen{};
    std::array<bool, 3> want{};
    for (const auto kind : wanted) {
        want[static_cast<std::size_t>(kind)] = true;
    }
    const std::string_view all(text.bytes.data(), text.bytes.size());
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) {
            end = all.size();
        }
        ++lineNumber;
        const std::string_view line = trim(all.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const KeyLine key = splitKeyLine(line);
        const int index = keyIndex(key.name);
        // Never quote the line: a misplaced key would end up in the message.
        if (index < 0) {
            failAt(path, lineNumber, "expected \"zip\", \"xml\" or \"bin\" followed by 256 hex digits");
        }
        const std::string label = std::string("the ") + std::string(key.name) + " key";
        if (seen[index]) {
            failAt(path, lineNumber, label + " is given a second time");
        }
        seen[index] = true;
        if (key.digits.size() != 2 * keyLength) {
            failAt(path, lineNumber,
                   label + " must be 256 hex digits (128 bytes), found " + std::to_string(key.digits.size()) +
                       " characters");
        }
        if (!decodeHex(key.digits, want[index] ? store.bytes[index].data() : nullptr)) {
            failAt(path, lineNumber, label + " holds a character that is not a hex digit");
        }
        kept[index] = want[index];
    }
    for (const auto kind : wanted) {
        if (!kept[static_cast<std::size_t>(kind)]) {
            fail("Model key file \"" + path + "\" has no " + name(kind) + " key");
        }
    }
}

ModelKeys::Store::~Store() { OPENSSL_cleanse(bytes.data(), sizeof(bytes)); }

ModelKeys::~ModelKeys() = default;

const unsigned char* ModelKeys::data(ModelKeyKind kind) const {
    const auto index = static_cast<std::size_t>(kind);
    if (!kept[index]) {
        fail(std::string("The ") + name(kind) + " model key is not loaded");
    }
    return store.bytes[index].data();
}

void ModelKeys::wipe(ModelKeyKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    OPENSSL_cleanse(store.bytes[index].data(), keyLength);
    kept[index] = false;
}

}  // namespace velk::vurko
