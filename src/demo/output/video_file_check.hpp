#pragma once

#include <cstdint>
#include <string>

namespace demo {

// The video writer reports no write error (a full disk goes unnoticed), so
// the finalised file is read back: it must open, announce at least
// expectedFrames frames, and its last frame must decode. Throws
// std::runtime_error("cannot write <path>: ...") otherwise.
void checkVideoFile(const std::string& path, std::int64_t expectedFrames);

}  // namespace demo
