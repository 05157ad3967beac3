#pragma once

#include <cstdlib>
#include <string>

namespace pose_test {

// The folder that holds the shared models/ and media/: $POSE_SHARED_DIR, else
// the build's default (../shared beside the checkout).
inline std::string sharedDir() {
    const char* fromEnvironment = std::getenv("POSE_SHARED_DIR");
    return fromEnvironment && *fromEnvironment ? fromEnvironment : POSE_SHARED_DIR_DEFAULT;
}

inline std::string sharedPath(const std::string& relative) { return sharedDir() + "/" + relative; }

inline std::string mediaPath(const std::string& name) { return sharedPath("media/" + name); }

// The real network's IR directory ($POSE_IR_DIR overrides it).
inline std::string irDir() {
    const char* fromEnvironment = std::getenv("POSE_IR_DIR");
    return fromEnvironment && *fromEnvironment ? fromEnvironment
                                               : sharedPath("models/human-pose-estimation-0001/FP16-INT8");
}
inline std::string irXml() { return irDir() + "/human-pose-estimation-0001.xml"; }
inline std::string irBin() { return irDir() + "/human-pose-estimation-0001.bin"; }

// The build tree, for tests that run the built programs.
inline std::string buildDir() {
    const char* fromEnvironment = std::getenv("POSE_BUILD_DIR");
    return fromEnvironment ? fromEnvironment : ".";
}

}  // namespace pose_test
