#pragma once

// Untagged little-endian binary records: single values, strings, arrays, float
// images and whole files. Writing is plain; every loader reads through a
// bifstream (plain or keyed), or wraps a plain file stream in one. Every
// failure is a std::runtime_error whose message starts with "Fail.".

#include <fstream>
#include <string>

#include "utils/binaryio/bifstream.hpp"
#include "utils/binaryio/binary_serializer.hpp"

namespace cv {
class Mat;
}

namespace velk::utils::binaryio {

void saveIntBin(int value, std::ofstream& out);
void saveCharBin(char value, std::ofstream& out);
void saveFloatBin(float value, std::ofstream& out);
void saveDoubleBin(double value, std::ofstream& out);
void saveStringBin(const std::string& value, std::ofstream& out);
void saveFloats(const float* source, int count, std::ofstream& out);
void saveDoubles(const double* source, int count, std::ofstream& out);
// Two-dimensional CV_32FC1 or CV_64FC1 matrices; one without pixels is stored
// as its rows and cols only.
void saveImageBin(const cv::Mat& image, std::ofstream& out);
// Embeds the whole named file (1 byte up to 2 GiB - 1).
void saveFileBin(const char* path, std::ofstream& out);

int loadIntBin(bifstream& in);
int loadIntBin(std::ifstream& in);
char loadCharBin(bifstream& in);
char loadCharBin(std::ifstream& in);
float loadFloatBin(bifstream& in);
float loadFloatBin(std::ifstream& in);
double loadDoubleBin(bifstream& in);
double loadDoubleBin(std::ifstream& in);
std::string loadStringBin(bifstream& in);
std::string loadStringBin(std::ifstream& in);
void loadFloats(float* destination, int count, bifstream& in);
void loadFloats(float* destination, int count, std::ifstream& in);
// Also yields a checksum over the bytes read: h = (h * 997 + byte) % 9973.
void loadFloats(float* destination, int count, bifstream& in, int& checksum);
void loadFloats(float* destination, int count, std::ifstream& in, int& checksum);
void loadDoubles(double* destination, int count, bifstream& in);
void loadDoubles(double* destination, int count, std::ifstream& in);
// Images of at most 511 elements. A destination of the record's size and type
// keeps its pixel memory (and whoever shares it sees the new pixels).
void loadImageBin(cv::Mat& destination, bifstream& in);
void loadImageBin(cv::Mat& destination, std::ifstream& in);
// Creates (or truncates) the named file and writes the embedded bytes to it.
void loadFileBin(const char* path, bifstream& in);
void loadFileBin(const char* path, std::ifstream& in);

// State tests: throw when the stream is not open (if check_open) or has any
// state flag set.
void _check_ofstream(std::ofstream& out, bool check_open);
void _check_ifstream(std::ifstream& in, bool check_open);
void _check_bifstream(bifstream& in, bool check_open);
// Throws unless the type is CV_32FC1 (5) or CV_64FC1 (6).
void _check_image_type(int type);

}  // namespace velk::utils::binaryio
