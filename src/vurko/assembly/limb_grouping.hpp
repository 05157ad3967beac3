#pragma once

#include <vector>

#include "vurko/model/pose_types.hpp"

namespace velk::vurko {

// Every chain of one to all of the group's limbs that starts at neck
// candidate neckIndex and links through candidate indices; shorter chains
// first, each length in build order.
std::vector<std::vector<Edge>> enumerateChains(const std::vector<std::vector<Edge>>& limbEdges,
                                               const std::vector<int>& group, int neckIndex);

// One edge list per neck candidate: the limbs of the chains chosen for that
// person, conflict-free across persons, in chain-type order.
std::vector<std::vector<Edge>> groupLimbsIntoPersons(const std::vector<std::vector<Edge>>& limbEdges,
                                                     const std::vector<std::vector<int>>& chainGroups, int neckCount);

}  // namespace velk::vurko
