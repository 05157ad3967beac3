#include "inference/op_table.hpp"

#include <map>
#include <stdexcept>

#include "inference/ops/op_entries.hpp"

namespace engine {

const std::vector<OpKind>& opTable() {
    // In the order of OpId; adding an op kind is its file in ops/, its
    // identifier and a row here, plus a row in each backend's lowering table.
    static const std::vector<OpKind> table = {
        ops::parameter(),
        ops::constant(),
        ops::result(),
        ops::convert(),
        ops::fakeQuantize(),
        ops::convolution(),
        ops::groupConvolution(),
        ops::pooling(),
        ops::eltwise(),
        ops::relu(),
        ops::elu(),
        ops::clamp(),
        ops::power(),
        ops::concat(),
        ops::reshape(),
    };
    return table;
}

const OpKind* findOp(const std::string& type) {
    static const std::map<std::string, const OpKind*> byType = [] {
        std::map<std::string, const OpKind*> m;
        for (const OpKind& op : opTable()) m[op.type] = &op;
        return m;
    }();
    auto it = byType.find(type);
    return it == byType.end() ? nullptr : it->second;
}

const OpKind& opKind(OpId id) {
    const OpKind& op = opTable().at(static_cast<size_t>(id));
    if (op.id != id) throw std::logic_error("the op table is not in the order of OpId");
    return op;
}

const char* opName(OpId id) { return opKind(id).type; }

}  // namespace engine
