#include "inference/convolution_chains.hpp"

namespace engine {

std::map<int, ConvolutionChain> findConvolutionChains(const Graph& graph, const std::vector<Shape>& shapes) {
    std::vector<std::vector<int>> consumers(graph.nodes.size());
    for (size_t i = 0; i < graph.nodes.size(); ++i)
        for (int input : graph.nodes[i].inputs) consumers[size_t(input)].push_back(static_cast<int>(i));
    std::vector<bool> isOutput(graph.nodes.size(), false);
    for (const auto& output : graph.outputs) isOutput[size_t(output.second)] = true;
    // The node reading `node` when it is the only one and the network does not give it out.
    const auto soleConsumer = [&](int node) {
        const std::vector<int>& readers = consumers[size_t(node)];
        return readers.size() == 1 && !isOutput[size_t(node)] ? readers[0] : -1;
    };

    std::map<int, ConvolutionChain> chains;
    for (size_t index = 0; index < graph.nodes.size(); ++index) {
        const Node& node = graph.nodes[index];
        if ((node.op != OpId::Convolution && node.op != OpId::GroupConvolution) || node.value) continue;
        ConvolutionChain chain;
        chain.convolution = static_cast<int>(index);
        if (node.inputs.size() == 3) {
            chain.bias = graph.nodes[size_t(node.inputs[2])].value.get();
            if (!chain.bias) fail(node, "bias must be constant", NOT_IMPLEMENTED);
        }
        int next = soleConsumer(chain.end());
        if (!chain.bias && next >= 0) {
            const Node& add = graph.nodes[size_t(next)];
            if (add.op == OpId::Eltwise && add.inputs.size() == 2 && attribute(add, "operation", "") == "sum" &&
                shapes[size_t(next)] == shapes[index]) {
                const int other = add.inputs[0] == chain.end() ? add.inputs[1] : add.inputs[0];
                const TensorPtr& constant = graph.nodes[size_t(other)].value;
                if (constant && perChannel(constant->shape, shapes[index])) {
                    chain.bias = constant.get();
                    chain.biasAdd = next;
                    next = soleConsumer(chain.end());
                }
            }
        }
        if (next >= 0) {
            const OpId type = graph.nodes[size_t(next)].op;
            if (type == OpId::ReLU || type == OpId::Elu || type == OpId::Clamp) {
                chain.activation = next;
                next = soleConsumer(chain.end());
            }
        }
        if (next >= 0 && graph.nodes[size_t(next)].op == OpId::FakeQuantize &&
            graph.nodes[size_t(next)].inputs[0] == chain.end())
            chain.fakeQuantize = next;
        chains[chain.convolution] = chain;
    }
    return chains;
}

}  // namespace engine
