#pragma once

namespace velk::vurko {

// Neck distances (fractions of the frame) above this never pair in the
// one-frame tracker; the memory tracker measures people without any torso
// by it.
inline constexpr float matchThreshold = 0.1f;

}  // namespace velk::vurko
