/*
 * Groups the computed nodes of a graph into steps by following chains in which each node is read
 * by exactly one other. A first pass lets convolutions take what follows them; a second pass, in
 * node order, starts a step at each node still unclaimed. The builders only read the graph and
 * `claimed`, and claim() records a finished step before the next one is built, so no node lands in
 * two steps. At the end the steps are sorted by first node and indexed in stepOf.
 */
#include "inference/graph_fusion.hpp"

#include <algorithm>
#include <set>

namespace engine {

int FusedNode::beforeQuantizer() const {
    // Tested from the far end of the chain backwards, so the answer is also right for a half-built
    // step: the builders call this again after each node they take.
    if (!operations.empty()) return operations.back();
    if (activation >= 0) return activation;
    return biasAdd >= 0 ? biasAdd : node;
}

std::vector<int> FusedNode::members() const {
    std::vector<int> all = {node};
    // A quantized activation holds its first node in `activation` as well; without the comparison
    // it would be listed twice.
    for (int n : {biasAdd, activation})
        if (n >= 0 && n != node) all.push_back(n);
    all.insert(all.end(), operations.begin(), operations.end());
    if (fakeQuantize >= 0) all.push_back(fakeQuantize);
    return all;
}

namespace {

bool isActivation(OpId op) { return op == OpId::ReLU || op == OpId::Elu || op == OpId::Clamp; }

class Fusion {
public:
    Fusion(const Graph& graph, const std::vector<Shape>& shapes)
        : graph(graph), shapes(shapes), consumers(graph.nodes.size()), isOutput(graph.nodes.size(), false) {
        // One entry per input read, not per reader: a node that adds a value to itself appears
        // twice here, and soleConsumer() then refuses to fuse it.
        for (size_t i = 0; i < graph.nodes.size(); ++i)
            for (int input : graph.nodes[i].inputs) consumers[size_t(input)].push_back(static_cast<int>(i));
        for (const auto& output : graph.outputs) isOutput[size_t(output.second)] = true;
        result.stepOf.assign(graph.nodes.size(), -1);
    }

    FusedGraph run() {
        // Convolutions first: what they take in no other step may take.
        for (size_t index = 0; index < graph.nodes.size(); ++index)
            if (computed(int(index)) && isConvolution(graph.nodes[index].op)) claim(convolution(int(index)));
        // Ascending order lets the first node of an element-wise chain claim its followers before
        // the loop reaches them and makes them steps of their own.
        for (size_t index = 0; index < graph.nodes.size(); ++index) {
            const int node = static_cast<int>(index);
            if (!computed(node) || claimed.count(node)) continue;
            const OpId op = graph.nodes[index].op;
            FusedNode fused;
            if (op == OpId::Eltwise)
                fused = elementWise(node);
            else if (isActivation(op))
                fused = quantizedActivation(node);
            else
                fused.node = node;
            claim(fused);
        }
        // Convolutions were pushed first, so the steps are out of graph order here. First nodes
        // are distinct, so an unstable sort is enough.
        std::sort(steps.begin(), steps.end(), [](const FusedNode& a, const FusedNode& b) { return a.node < b.node; });
        for (const FusedNode& fused : steps) {
            for (int member : fused.members()) result.stepOf[size_t(member)] = static_cast<int>(result.nodes.size());
            result.nodes.push_back(fused);
        }
        // Moves the member out, since returning a member would copy it; run() therefore works once
        // per object.
        return std::move(result);
    }

private:
    static bool isConvolution(OpId op) { return op == OpId::Convolution || op == OpId::GroupConvolution; }

    bool computed(int node) const {
        const Node& n = graph.nodes[size_t(node)];
        return !n.value && n.op != OpId::Parameter && n.op != OpId::Result;
    }

    void claim(const FusedNode& fused) {
        for (int member : fused.members()) claimed.insert(member);
        steps.push_back(fused);
    }

    // The node reading `node` when it is the only one, the network does not give it out and no step took it.
    int soleConsumer(int node) const {
        const std::vector<int>& readers = consumers[size_t(node)];
        if (readers.size() != 1 || isOutput[size_t(node)] || claimed.count(readers[0])) return -1;
        return readers[0];
    }

    bool isConstant(int node) const { return graph.nodes[size_t(node)].value != nullptr; }

    // A FakeQuantize of `data` with constant ranges; per channel of `shape` when asked.
    bool quantizes(int fq, int data, const Shape* shape) const {
        const Node& n = graph.nodes[size_t(fq)];
        if (n.op != OpId::FakeQuantize || n.inputs.size() != 5 || n.inputs[0] != data) return false;
        for (size_t i = 1; i < 5; ++i) {
            const TensorPtr& range = graph.nodes[size_t(n.inputs[i])].value;
            // With a null `shape` the ranges need only be constant, whatever their form;
            // convolutions and activations ask for no more.
            if (!range || (shape && !perChannel(range->shape, *shape))) return false;
        }
        return true;
    }

    // Call it last: the node it starts from moves with each bias, operation or activation added.
    // Without a match fakeQuantize stays -1.
    void takeQuantizer(FusedNode& fused, const Shape* shape) const {
        const int next = soleConsumer(fused.beforeQuantizer());
        if (next >= 0 && quantizes(next, fused.beforeQuantizer(), shape)) fused.fakeQuantize = next;
    }

    FusedNode convolution(int index) const {
        const Node& node = graph.nodes[size_t(index)];
        FusedNode fused;
        fused.kind = FusedKind::Convolution;
        fused.node = index;
        if (node.inputs.size() == 3) {
            // Borrowed from the graph, which must outlive the step; the same goes for the Add's
            // constant below.
            fused.bias = graph.nodes[size_t(node.inputs[2])].value.get();
            if (!fused.bias) fail(node, "bias must be constant", NOT_IMPLEMENTED);
        }
        int next = soleConsumer(fused.beforeQuantizer());
        if (!fused.bias && next >= 0) {
            const Node& add = graph.nodes[size_t(next)];
            // The equal shapes rule out an Add that broadcasts the convolution's output to
            // something larger, which a bias cannot do.
            if (add.op == OpId::Eltwise && add.inputs.size() == 2 && attribute(add, "operation", "") == "sum" &&
                shapes[size_t(next)] == shapes[size_t(index)]) {
                const int other = add.inputs[0] == index ? add.inputs[1] : add.inputs[0];
                const TensorPtr& constant = graph.nodes[size_t(other)].value;
                if (constant && perChannel(constant->shape, shapes[size_t(index)])) {
                    fused.bias = constant.get();
                    fused.biasAdd = next;
                    // The chain now ends at the Add, so its reader is looked up afresh. When the
                    // Add is not taken, `next` is still the convolution's own reader and may be
                    // the activation.
                    next = soleConsumer(fused.beforeQuantizer());
                }
            }
        }
        if (next >= 0 && isActivation(graph.nodes[size_t(next)].op)) fused.activation = next;
        takeQuantizer(fused, nullptr);
        return fused;
    }

    // Both operands of the output's shape or constant per channel.
    bool fitsOnePass(int index) const {
        const Node& node = graph.nodes[size_t(index)];
        const Shape& shape = shapes[size_t(index)];
        if (shape.size() != 4 || node.inputs.size() != 2) return false;
        for (int input : node.inputs) {
            const TensorPtr& constant = graph.nodes[size_t(input)].value;
            if (constant ? !perChannel(constant->shape, shape) : shapes[size_t(input)] != shape) return false;
        }
        return true;
    }

    FusedNode elementWise(int index) const {
        FusedNode fused;
        fused.node = index;
        // A node that does not fit is returned as a Single step with nothing attached.
        if (!fitsOnePass(index)) return fused;
        fused.kind = FusedKind::ElementWise;
        const Shape& shape = shapes[size_t(index)];
        // Each turn continues from the operation just appended. With a multiply at 5, an add of a
        // constant at 7 and a FakeQuantize at 9, the first turn appends 7 and the second sets
        // fakeQuantize to 9 and stops.
        for (int next = soleConsumer(index); next >= 0; next = soleConsumer(fused.beforeQuantizer())) {
            if (quantizes(next, fused.beforeQuantizer(), &shape)) {
                fused.fakeQuantize = next;
                break;
            }
            // An operation with a per-channel constant, the computed value first where the order matters.
            const Node& n = graph.nodes[size_t(next)];
            if (n.op != OpId::Eltwise || shapes[size_t(next)] != shape || !fitsOnePass(next)) break;
            const size_t other = n.inputs[0] == fused.beforeQuantizer() ? 1 : 0;
            // A computed second operand might not exist yet where the first node stands, so only
            // constants are taken. A constant minus the computed value is refused, the value minus
            // a constant is accepted.
            if (!isConstant(n.inputs[other]) || (other == 0 && attribute(n, "operation", "sum") == "sub")) break;
            fused.operations.push_back(next);
        }
        return fused;
    }

    FusedNode quantizedActivation(int index) const {
        FusedNode fused;
        fused.node = index;
        fused.activation = index;
        takeQuantizer(fused, nullptr);
        if (fused.fakeQuantize >= 0) {
            fused.kind = FusedKind::QuantizedActivation;
        } else {
            // Cleared so that a Single step names its node in `node` alone.
            fused.activation = -1;  // on its own
        }
        return fused;
    }

    const Graph& graph;
    const std::vector<Shape>& shapes;
    std::vector<std::vector<int>> consumers;
    std::vector<bool> isOutput;
    // Nodes already in a step; read by soleConsumer() and by the second pass of run().
    std::set<int> claimed;
    std::vector<FusedNode> steps;
    FusedGraph result;
};

}  // namespace

FusedGraph fuseGraph(const Graph& graph, const std::vector<Shape>& shapes) { return Fusion(graph, shapes).run(); }

}  // namespace engine
