#pragma once

// The fixed layout of the network's outputs and of an output skeleton, in one
// place for the production path (the assembly block, the drawing, the JSON
// writer). HypothesisSkeleton, HyphotesisChain, choose_top_chains and
// proj_to_real_xy are kept for their external interface only: the assembly
// block does not use them, it runs the same steps on its own chain views.

#include <map>
#include <utility>
#include <vector>

#include "vurko/model/pose_types.hpp"

namespace velk::vurko {

// The 19 limbs in the order of the part-affinity channels: limb L reads map
// 2L as the x and map 2L + 1 as the y component of its field.
const std::vector<std::pair<Joint, Joint>>& limbTable();

// The five limb paths that leave the neck, as indices into the limb table:
// right leg, left leg, right arm, left arm, head. The position is the chain type.
const std::vector<std::vector<int>>& chainGroupTable();

// The number of limbs in a full chain of each chain type, indexed by type.
const std::vector<int>& chainTypeLengths();

// Output joint -> source joint, the twenty pairs in ascending JointType order.
extern const std::map<JointType, Joint> jointsMapping;

// The limb segments of a drawn skeleton.
extern const std::vector<std::pair<JointType, JointType>> connections;

}  // namespace velk::vurko
