/*
 * Saves and loads records that carry no type tag, so a reader must call the loaders in the order
 * and with the types and counts the writer used. Integers are packed byte by byte, while floats
 * and doubles are copied from memory after a check that the host's representation matches the
 * reference. Stream errors do not throw by themselves here: the functions test the stream state
 * around their reads and writes and turn a bad state into an exception. An exception undoes
 * nothing, so bytes already written or consumed stay so.
 */
#include "utils/binaryio/binary_records.hpp"

#include "utils/binaryio/failure.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "utils/binaryio/record_encoding.hpp"

namespace velk::utils::binaryio {

namespace {

// Sizes are stored as signed 32-bit integers, so 2147483647 is the largest one that reads back as
// a positive number.
constexpr std::int64_t maxRecordSize = std::numeric_limits<std::int32_t>::max();
// Applies to loading only: 7 x 73 = 511 elements pass, 16 x 32 = 512 are refused.
constexpr std::int64_t maxLoadedImageElements = 511;

void checkHostFloat() {
    if (!BinarySerializer::host_float_matches()) fail("Can't determine host float endianness");
}

void checkHostDouble() {
    if (!BinarySerializer::host_double_matches()) fail("Can't determine host double endianness");
}

// Treats whatever is not CV_32FC1 as double, so the type must have passed _check_image_type first.
void checkHostFor(int type) {
    if (type == CV_32FC1) {
        checkHostFloat();
    } else {
        checkHostDouble();
    }
}

void checkCount(int count) {
    if (count < 0) fail("Count is negative");
}

// A failed write only sets flags on the stream; the caller has to test them afterwards.
void writeBytes(std::ofstream& out, const void* bytes, std::int64_t length) {
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
}

template <typename T>
void saveHostValue(T value, std::ofstream& out) {
    _check_ofstream(out, true);
    // The size of T selects the matching host check, and it runs before the write so that an
    // unsuitable host puts nothing into the stream.
    if constexpr (sizeof(T) == 4) {
        checkHostFloat();
    } else {
        checkHostDouble();
    }
    char bytes[sizeof(T)];
    encoding::packHost(value, bytes);
    writeBytes(out, bytes, sizeof bytes);
    _check_ofstream(out, false);
}

template <typename T>
T loadHostValue(bifstream& in) {
    _check_bifstream(in, true);
    if constexpr (sizeof(T) == 4) {
        checkHostFloat();
    } else {
        checkHostDouble();
    }
    char bytes[sizeof(T)] = {};
    in.read(bytes, sizeof bytes);
    // A short read throws here, before the bytes are interpreted. A read that ends exactly at the
    // end of the file sets no flag, so the last record of a file still loads.
    _check_bifstream(in, false);
    return encoding::unpackHost<T>(bytes);
}

// The count is not stored with the elements; the reader has to know it from elsewhere.
template <typename T>
void saveArray(const T* source, int count, std::ofstream& out) {
    checkCount(count);
    _check_ofstream(out, true);
    if constexpr (sizeof(T) == 4) {
        checkHostFloat();
    } else {
        checkHostDouble();
    }
    // The product is formed in 64 bits: 600000000 doubles take 4800000000 bytes, which a 32-bit
    // int cannot hold.
    writeBytes(out, source, static_cast<std::int64_t>(count) * static_cast<std::int64_t>(sizeof(T)));
    _check_ofstream(out, false);
}

// Reads straight into destination, which must have room for count elements and may be partly
// overwritten when a short read throws.
template <typename T>
void loadArray(T* destination, int count, bifstream& in) {
    checkCount(count);
    _check_bifstream(in, true);
    if constexpr (sizeof(T) == 4) {
        checkHostFloat();
    } else {
        checkHostDouble();
    }
    in.read(reinterpret_cast<char*>(destination),
            static_cast<std::int64_t>(count) * static_cast<std::int64_t>(sizeof(T)));
    _check_bifstream(in, false);
}

}  // namespace

// ---- State tests ---------------------------------------------------------------

void _check_ofstream(std::ofstream& out, bool check_open) {
    // Comparing the whole state with goodbit also catches eofbit on its own, which fail() would
    // not report.
    if ((check_open && !out.is_open()) || out.rdstate() != std::ios_base::goodbit) {
        fail("File is not open, or stream is not good");
    }
}

void _check_ifstream(std::ifstream& in, bool check_open) {
    if ((check_open && !in.is_open()) || in.rdstate() != std::ios_base::goodbit) {
        fail("File is not open, or stream is not good");
    }
}

void _check_bifstream(bifstream& in, bool check_open) {
    if ((check_open && !in.is_open()) || !in.good()) fail("File is not open, or stream is not good");
}

void _check_image_type(int type) {
    if (type != CV_32FC1 && type != CV_64FC1) fail("Image type should be CV_32FC1 or CV_64FC1");
}

// ---- Writers -------------------------------------------------------------------

void saveIntBin(int value, std::ofstream& out) {
    _check_ofstream(out, true);
    char bytes[4];
    encoding::packInt32(static_cast<std::uint32_t>(value), bytes);
    writeBytes(out, bytes, 4);
    _check_ofstream(out, false);
}

void saveCharBin(char value, std::ofstream& out) {
    _check_ofstream(out, true);
    writeBytes(out, &value, 1);
    _check_ofstream(out, false);
}

void saveFloatBin(float value, std::ofstream& out) { saveHostValue(value, out); }

void saveDoubleBin(double value, std::ofstream& out) { saveHostValue(value, out); }

void saveStringBin(const std::string& value, std::ofstream& out) {
    // Compared before the size is narrowed to int below, so the stored length is never a wrapped
    // one.
    if (static_cast<std::uint64_t>(value.size()) > static_cast<std::uint64_t>(maxRecordSize)) {
        fail("String is too long");
    }
    _check_ofstream(out, true);
    // The length goes first and no terminator follows, so embedded null characters survive: "abc"
    // becomes 03 00 00 00 61 62 63.
    saveIntBin(static_cast<int>(value.size()), out);
    writeBytes(out, value.data(), static_cast<std::int64_t>(value.size()));
    _check_ofstream(out, false);
}

void saveFloats(const float* source, int count, std::ofstream& out) { saveArray(source, count, out); }

void saveDoubles(const double* source, int count, std::ofstream& out) { saveArray(source, count, out); }

void saveImageBin(const cv::Mat& image, std::ofstream& out) {
    // rows and cols describe only two-dimensional matrices (they are -1 beyond),
    // and the record cannot describe 2^31 elements or more.
    if (image.dims > 2) fail("Image should be two-dimensional");
    // Multiplied in 64 bits, because 65536 x 65536 would overflow an int.
    if (static_cast<std::int64_t>(image.rows) * image.cols > maxRecordSize) fail("Image is too big to store");
    _check_ofstream(out, true);
    saveIntBin(image.rows, out);
    saveIntBin(image.cols, out);
    // Leaving before the type test lets a matrix without pixels be stored whatever its type.
    if (image.data == nullptr || image.total() == 0) return;

    const int type = image.type();
    _check_image_type(type);
    saveIntBin(type, out);
    checkHostFor(type);
    const auto rowBytes = static_cast<std::int64_t>(image.cols) * static_cast<std::int64_t>(image.elemSize());
    // Goes row by row because a matrix that is a view into a larger one has gaps between its rows.
    // A three-column float view writes 12 bytes per row.
    for (int r = 0; r < image.rows; ++r) writeBytes(out, image.ptr(r), rowBytes);
    _check_ofstream(out, false);
}

// The file is read completely before anything goes to out, so a file that is missing, empty, too
// big or unreadable leaves no partial record behind.
void saveFileBin(const char* path, std::ofstream& out) {
    _check_ofstream(out, true);
    std::ifstream file(path, std::ios::binary);
    _check_ifstream(file, true);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // Measured in 64 bits: a 4 GiB + 1 file must not pass as a 1-byte one.
    if (size > maxRecordSize) fail("File is too big");
    // Also catches the -1 that tellg returns when the size could not be determined.
    if (size < 1) fail("File is empty");
    std::vector<char> buffer(static_cast<std::size_t>(size), 0);
    file.seekg(0, std::ios::beg);
    file.read(buffer.data(), static_cast<std::streamsize>(size));
    _check_ifstream(file, false);
    file.close();
    saveIntBin(static_cast<int>(size), out);
    writeBytes(out, buffer.data(), size);
    _check_ofstream(out, false);
}

// ---- Readers -------------------------------------------------------------------

int loadIntBin(bifstream& in) {
    _check_bifstream(in, true);
    char bytes[4] = {};
    in.read(bytes, 4);
    _check_bifstream(in, false);
    // The bytes FF FF FF FF come back as -1, which is how the callers below can meet a negative
    // length or size.
    return encoding::toSigned(encoding::unpackUint32(bytes));
}

char loadCharBin(bifstream& in) {
    _check_bifstream(in, true);
    char value = 0;
    in.read(&value, 1);
    _check_bifstream(in, false);
    return value;
}

float loadFloatBin(bifstream& in) { return loadHostValue<float>(in); }

double loadDoubleBin(bifstream& in) { return loadHostValue<double>(in); }

std::string loadStringBin(bifstream& in) {
    _check_bifstream(in, true);
    const int length = loadIntBin(in);
    if (length < 0) fail("Length is negative");
    // Grown as the bytes arrive, so a hostile length costs no more memory than the data.
    std::string value;
    // loadCharBin throws at the first missing byte, which ends the loop however large the stored
    // length is.
    for (int i = 0; i < length; ++i) value.push_back(loadCharBin(in));
    _check_bifstream(in, false);
    return value;
}

void loadFloats(float* destination, int count, bifstream& in) { loadArray(destination, count, in); }

void loadFloats(float* destination, int count, bifstream& in, int& checksum) {
    loadArray(destination, count, in);
    const auto* bytes = reinterpret_cast<const unsigned char*>(destination);
    const std::size_t length = static_cast<std::size_t>(count) * sizeof(float);
    int h = 0;
    // h stays below 9973, so the largest intermediate value is 9972 * 997 + 255 = 9942339 and fits
    // an int. The bytes 1, 2, 3 give 1, then 999, then 8679. In a keyed stream these are the
    // deciphered bytes.
    for (std::size_t i = 0; i < length; ++i) h = (h * 997 + bytes[i]) % 9973;
    checksum = h;
}

void loadDoubles(double* destination, int count, bifstream& in) { loadArray(destination, count, in); }

void loadImageBin(cv::Mat& destination, bifstream& in) {
    _check_bifstream(in, true);
    const int rows = loadIntBin(in);
    const int cols = loadIntBin(in);
    // Runs before the sign test, so -100 x -100 is reported as too big, while -1 x 5 gives -5,
    // passes here and is refused by the next line.
    if (static_cast<std::int64_t>(rows) * cols > maxLoadedImageElements) fail("Image is too big");
    if (rows < 0 || cols < 0) fail("Image is incorrect");
    // No type follows in a record of 0 x 0, so reading one here would consume the start of the
    // next record.
    if (rows == 0 && cols == 0) {
        destination = cv::Mat();
        return;
    }
    if (rows == 0 || cols == 0) fail("Image is incorrect");

    const int type = loadIntBin(in);
    _check_image_type(type);
    if (destination.dims != 2 || destination.rows != rows || destination.cols != cols || destination.type() != type ||
        destination.data == nullptr) {
        destination.create(rows, cols, type);
    }
    checkHostFor(type);
    const auto rowBytes = static_cast<std::int64_t>(cols) * static_cast<std::int64_t>(destination.elemSize());
    // A reused destination may be a view with gaps between its rows, hence one read per row. The
    // state is tested after the last row, so a short record can throw with pixels already changed.
    for (int r = 0; r < rows; ++r) in.read(reinterpret_cast<char*>(destination.ptr(r)), rowBytes);
    _check_bifstream(in, false);
}

void loadFileBin(const char* path, bifstream& in) {
    _check_bifstream(in, true);
    const int size = loadIntBin(in);
    if (size < 1) fail("Buffer is empty");
    std::vector<char> buffer(static_cast<std::size_t>(size), 0);
    in.read(buffer.data(), size);
    _check_bifstream(in, false);
    // Opened only once all bytes have arrived, so a short record does not truncate an existing
    // file.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    _check_ofstream(file, true);
    writeBytes(file, buffer.data(), size);
    // A full disk shows only when the buffered bytes are flushed.
    file.flush();
    _check_ofstream(file, false);
    file.close();
    // Closing can fail too and reports it only through the stream's flags.
    if (file.fail()) fail("File is not open, or stream is not good");
}

// ---- Plain file stream overloads ---------------------------------------------------

int loadIntBin(std::ifstream& in) {
    // The wrapper only refers to the file stream, which keeps the read position, so a new wrapper
    // for each call continues where the last one stopped.
    bifstream plain(in);
    return loadIntBin(plain);
}

char loadCharBin(std::ifstream& in) {
    bifstream plain(in);
    return loadCharBin(plain);
}

float loadFloatBin(std::ifstream& in) {
    bifstream plain(in);
    return loadFloatBin(plain);
}

double loadDoubleBin(std::ifstream& in) {
    bifstream plain(in);
    return loadDoubleBin(plain);
}

std::string loadStringBin(std::ifstream& in) {
    bifstream plain(in);
    return loadStringBin(plain);
}

void loadFloats(float* destination, int count, std::ifstream& in) {
    bifstream plain(in);
    loadFloats(destination, count, plain);
}

void loadFloats(float* destination, int count, std::ifstream& in, int& checksum) {
    bifstream plain(in);
    loadFloats(destination, count, plain, checksum);
}

void loadDoubles(double* destination, int count, std::ifstream& in) {
    bifstream plain(in);
    loadDoubles(destination, count, plain);
}

void loadImageBin(cv::Mat& destination, std::ifstream& in) {
    bifstream plain(in);
    loadImageBin(destination, plain);
}

void loadFileBin(const char* path, std::ifstream& in) {
    bifstream plain(in);
    loadFileBin(path, plain);
}

}  // namespace velk::utils::binaryio
