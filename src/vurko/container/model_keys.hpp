#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>

namespace velk::vurko {

// The three RC4 keys of the enciphered model layouts.
enum class ModelKeyKind { Zip = 0, Xml = 1, Bin = 2 };

// Where the deployment's key file is named when no path is given.
inline constexpr const char* modelKeysEnvironmentVariable = "POSE_MODEL_KEYS";

// The model keys read from the deployment's key file: text, one key a line,
// "zip <256 hex digits>", "xml ..." or "bin ..."; blank lines and lines
// starting with '#' are ignored. Only the wanted keys are kept, and every
// copy of key material this object makes is wiped when it is done with.
// Errors name the file and the line, never the key.
class ModelKeys {
public:
    static constexpr std::size_t keyLength = 128;

    // explicitPath when it is not empty, else $POSE_MODEL_KEYS; throws
    // std::runtime_error when neither names a file.
    static std::string resolvePath(const std::string& explicitPath);

    // Reads and checks the whole file (every key present must be exactly
    // keyLength bytes) and keeps the wanted keys, each of which must be there.
    ModelKeys(const std::string& path, std::initializer_list<ModelKeyKind> wanted);
    ~ModelKeys();

    // Key material is never copied around.
    ModelKeys(const ModelKeys&) = delete;
    ModelKeys& operator=(const ModelKeys&) = delete;

    // keyLength bytes; throws std::runtime_error for a key not kept or wiped.
    const unsigned char* data(ModelKeyKind kind) const;
    // Overwrites a key once its RC4 schedule is set.
    void wipe(ModelKeyKind kind);

    static const char* name(ModelKeyKind kind);

private:
    // Wipes itself also when the constructor throws half-way.
    struct Store {
        std::array<std::array<unsigned char, keyLength>, 3> bytes{};
        ~Store();
    };
    Store store;
    std::array<bool, 3> kept{};
};

}  // namespace velk::vurko
