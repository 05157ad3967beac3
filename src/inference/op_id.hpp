#pragma once

#include <map>
#include <vector>

namespace engine {

// The operation kinds after reading, the same for every format version; what
// each one is lives in its entry of the op table (op_table.hpp), its
// attributes are listed in ir_graph.hpp. Compared as identifiers, never as
// type strings: a kind a backend cannot lower shows in the coverage test,
// not as a surprise at load.
enum class OpId {
    Parameter,
    Const,
    Result,
    Convert,
    FakeQuantize,
    Convolution,
    GroupConvolution,
    Pooling,
    Eltwise,
    ReLU,
    Elu,
    Clamp,
    Power,
    Concat,
    Reshape,
};

// The kind's name, as messages and the description's operation set spell it ("GroupConvolution").
const char* opName(OpId id);

// The kinds a backend's lowering table holds, in the table's order.
template <typename Lowering>
std::vector<OpId> opsOf(const std::map<OpId, Lowering>& table) {
    std::vector<OpId> ops;
    ops.reserve(table.size());
    for (const auto& row : table) ops.push_back(row.first);
    return ops;
}

}  // namespace engine
