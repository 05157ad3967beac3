// Every op kind of the op table has a lowering in every backend this build
// has, and so has every computed node of the shipped network: a backend table
// missing a row fails here, not at a user's load as "unsupported operation".

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inference/backend.hpp"
#include "inference/ir_reader.hpp"
#include "inference/op_table.hpp"
#include "shared_paths.hpp"
#include "test_files.hpp"

namespace {

using engine::BackendKind;
using engine::OpId;

struct BuiltBackend {
    BackendKind kind;
    const char* name;
};

// The OpenCV backend is always built; oneDNN is the default wherever it is.
std::vector<BuiltBackend> builtBackends() {
    std::vector<BuiltBackend> backends = {{BackendKind::OpenCV, "opencv"}};
    if (engine::BackendChoice::defaultBackend() == BackendKind::OneDnn) {
        backends.push_back({BackendKind::OneDnn, "onednn"});
    }
    return backends;
}

// Inputs, constants and outputs are every compiler's own: no backend lowers them.
bool everyCompilersOwn(OpId id) { return id == OpId::Parameter || id == OpId::Const || id == OpId::Result; }

std::set<OpId> lowered(BackendKind kind) {
    const std::vector<OpId> ops = engine::loweredOps(kind);
    return {ops.begin(), ops.end()};
}

TEST(OpTable, EachEntryIsFoundByItsIdentifierAndItsNameOnce) {
    std::set<std::string> names;
    for (const engine::OpKind& op : engine::opTable()) {
        EXPECT_EQ(&engine::opKind(op.id), &op) << op.type;
        EXPECT_STREQ(engine::opName(op.id), op.type);
        ASSERT_NE(engine::findOp(op.type), nullptr) << op.type;
        EXPECT_EQ(engine::findOp(op.type)->id, op.id) << op.type;
        EXPECT_TRUE(names.insert(op.type).second) << op.type << " twice";
        EXPECT_LE(op.minInputs, op.maxInputs) << op.type;
    }
    EXPECT_EQ(engine::opTable().size(), static_cast<std::size_t>(OpId::Reshape) + 1) << "an identifier without entry";
    EXPECT_EQ(engine::findOp("Add"), nullptr) << "a description's layer type is not an op kind";
}

// A layer type of either format version is read as one op kind at most.
TEST(OpTable, EachLayerTypeOfAVersionBelongsToOneKind) {
    std::set<std::string> v10, v7;
    for (const engine::OpKind& op : engine::opTable()) {
        for (const engine::V10Form& form : op.v10Forms) {
            EXPECT_TRUE(v10.insert(form.layerType).second) << form.layerType << " read as two kinds";
            EXPECT_EQ(form.attribute == nullptr, form.value == nullptr) << form.layerType;
        }
        for (const char* form : op.v7Forms) {
            EXPECT_TRUE(v7.insert(form).second) << form << " read as two kinds";
        }
    }
    for (const char* layerType : {"Add", "MaxPool", "Convolution", "Result"}) {
        EXPECT_EQ(v10.count(layerType), 1u) << layerType;
    }
    for (const char* layerType : {"elu", "Pooling", "Eltwise"}) {
        EXPECT_EQ(v7.count(layerType), 1u) << layerType;
    }
}

TEST(OpCoverage, EveryOpOfTheTableHasALoweringInEveryBackend) {
    for (const BuiltBackend& backend : builtBackends()) {
        const std::set<OpId> ops = lowered(backend.kind);
        for (const engine::OpKind& op : engine::opTable()) {
            if (everyCompilersOwn(op.id)) {
                EXPECT_EQ(ops.count(op.id), 0u) << backend.name << " lowers " << op.type;
            } else {
                EXPECT_EQ(ops.count(op.id), 1u) << backend.name << " has no lowering for " << op.type;
            }
        }
    }
}

TEST(OpCoverage, EveryOpOfTheShippedNetworkHasALoweringInEveryBackend) {
    const std::string xml = pose_test::readFileText(pose_test::irXml());
    const pose_test::Bytes weights = pose_test::readFileBytes(pose_test::irBin());
    const engine::Graph graph = engine::readIrGraph(xml.data(), xml.size(), weights.data(), weights.size());
    std::set<OpId> computed;
    for (const engine::Node& node : graph.nodes) {
        if (!node.value && !everyCompilersOwn(node.op)) {
            computed.insert(node.op);
        }
    }
    // The network's own kinds, so that a reader change that drops one shows too.
    const std::set<OpId> expected = {OpId::FakeQuantize, OpId::Convolution, OpId::GroupConvolution,
                                     OpId::Eltwise,      OpId::ReLU,        OpId::Elu,
                                     OpId::Concat};
    for (const BuiltBackend& backend : builtBackends()) {
        const std::set<OpId> ops = lowered(backend.kind);
        for (const OpId op : computed) {
            EXPECT_EQ(ops.count(op), 1u) << backend.name << " cannot run the shipped network's " << engine::opName(op);
        }
    }
    std::string names;
    for (const OpId op : computed) {
        names += std::string(" ") + engine::opName(op);
    }
    EXPECT_EQ(computed, expected) << "the shipped network computes" << names;
}

}  // namespace
