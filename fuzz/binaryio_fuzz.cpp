// Feeds arbitrary bytes to the record loaders twice: as a plain file read
// through the file-stream overloads, and as the same bytes RC4-enciphered and
// read through a keyed reader. Both runs must agree on every value and every
// error, and the only error allowed is a std::runtime_error starting "Fail.".
//
// Input: byte 0 gives the script length n (mod 32), bytes 1..n are the script
// (one loader call per byte), the rest is the record data.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <unistd.h>

#include "scratch_dir.hpp"
#include "test_files.hpp"
#include "utils/binaryio/binary_records.hpp"

namespace {

using namespace velk::utils::binaryio;
using pose_test::Bytes;
using pose_test::rc4;

// Largest embedded-file size the harness lets through beyond the data it has:
// the loader allocates the claimed size up front (bounded at 2 GiB by the
// format), which would only measure the allocator here.
constexpr std::int64_t fileOvershootCap = 64;

struct Workspace {
    pose_test::ScratchDir scratch;
    Bytes key;

    Workspace() {
        // A throwaway key made up here; it protects nothing.
        for (int i = 0; i < 128; ++i) key.push_back(static_cast<unsigned char>(i * 73 + 41));
    }

    std::string path(const char* name) const { return scratch.file(name); }
};

const Workspace& workspace() {
    static const Workspace instance;
    return instance;
}

void writeFile(const std::string& file, const Bytes& content) {
    pose_test::writeFileBytes(file, content.data(), content.size());
}

template <typename T>
void append(std::string& log, const T& value) {
    log.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Runs the script on one stream and returns a log of everything observed.
template <typename Stream>
std::string runScript(const Bytes& script, const Bytes& plain, std::ifstream& file, Stream& in,
                      const std::string& extracted) {
    std::string log;
    cv::Mat image;
    try {
        for (unsigned char op : script) {
            const int count = (op >> 4) * 17 - 3;  // -3 .. 252
            log += static_cast<char>(op);
            switch (op & 0x0F) {
                case 0: append(log, loadIntBin(in)); break;
                case 1: append(log, loadCharBin(in)); break;
                case 2: append(log, loadFloatBin(in)); break;
                case 3: append(log, loadDoubleBin(in)); break;
                case 4: log += loadStringBin(in); break;
                case 5: {
                    std::vector<float> values(count > 0 ? count : 1);
                    loadFloats(values.data(), count, in);
                    log.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
                    break;
                }
                case 6: {
                    std::vector<float> values(count > 0 ? count : 1);
                    int checksum = -1;
                    loadFloats(values.data(), count, in, checksum);
                    if (checksum < 0 || checksum >= 9973) std::abort();
                    append(log, checksum);
                    log.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
                    break;
                }
                case 7: {
                    std::vector<double> values(count > 0 ? count : 1);
                    loadDoubles(values.data(), count, in);
                    log.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
                    break;
                }
                case 8:
                case 9: {
                    // Odd ops start from a fresh matrix, even ones reuse the last one.
                    if (op & 1) image = cv::Mat();
                    loadImageBin(image, in);
                    if (image.total() > 511) std::abort();
                    append(log, image.rows);
                    append(log, image.cols);
                    append(log, image.type());
                    for (int r = 0; r < image.rows; ++r) {
                        log.append(reinterpret_cast<const char*>(image.ptr(r)), image.cols * image.elemSize());
                    }
                    break;
                }
                default: {
                    // Both runs stand at the same place in the same plaintext.
                    const std::int64_t at = file.good() ? static_cast<std::int64_t>(file.tellg()) : -1;
                    if (at >= 0 && at + 4 <= static_cast<std::int64_t>(plain.size())) {
                        std::int32_t claimed;
                        std::memcpy(&claimed, plain.data() + at, 4);
                        const std::int64_t left = static_cast<std::int64_t>(plain.size()) - at - 4;
                        if (claimed > left + fileOvershootCap) return log + "capped";
                    }
                    loadFileBin(extracted.c_str(), in);
                    const Bytes content = pose_test::readFileBytes(extracted);
                    log.append(content.begin(), content.end());
                    break;
                }
            }
        }
    } catch (const std::runtime_error& e) {
        if (std::strncmp(e.what(), "Fail.", 5) != 0) std::abort();
        log += e.what();
    }
    return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t scriptLength = std::min<std::size_t>(data[0] % 32, size - 1);
    const Bytes script(data + 1, data + 1 + scriptLength);
    const Bytes plain(data + 1 + scriptLength, data + size);
    const Workspace& ws = workspace();

    const std::string plainFile = ws.path("plain.bin");
    const std::string keyedFile = ws.path("keyed.bin");
    writeFile(plainFile, plain);
    writeFile(keyedFile, rc4(ws.key, plain));

    std::ifstream plainStream(plainFile, std::ios::binary);
    const std::string plainLog = runScript(script, plain, plainStream, plainStream, ws.path("out_plain.bin"));

    std::ifstream keyedStream(keyedFile, std::ios::binary);
    std::string keyedLog;
    {
        bifstream keyed(keyedStream, ws.key.size(), ws.key.data());
        keyedLog = runScript(script, plain, keyedStream, keyed, ws.path("out_keyed.bin"));
    }
    if (plainLog != keyedLog) {
        std::fprintf(stderr, "plain and keyed runs disagree\n");
        std::abort();
    }
    return 0;
}
