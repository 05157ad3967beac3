#pragma once

#include <cstddef>
#include <vector>

#include "vurko/model/pose_types.hpp"

namespace velk::vurko {

// Gives the persons that will become skeletons the joints their chosen chains
// left out although a scored limb reaches them. Persons with at least minEdges
// edges are skeletons; the others are left untouched and hold no joint here.
// Every edge of the chain groups' limbs (limbEdges indexed by limb,
// chainGroups as the block's table) that joins a joint a skeleton holds to a
// joint no skeleton holds is a candidate; candidates are attached best score
// first (then lower edge id, then lower person), each to the person holding
// its known end, as long as that person has no joint of the new end's type
// and no skeleton took the new end meanwhile. An attached joint makes its own
// limbs candidates in turn, so an elbow can bring its wrist. Attached edges
// are appended to personEdges; returns how many there were.
std::size_t completeLimbs(const std::vector<std::vector<Edge>>& limbEdges,
                          const std::vector<std::vector<int>>& chainGroups, std::vector<std::vector<Edge>>& personEdges,
                          std::size_t minEdges);

}  // namespace velk::vurko
