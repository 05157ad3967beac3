/*
 * Compiles a network into a shared model and runs it. The OneDnnModel constructor has Compiler
 * fill in the tensors and steps, after which layOut places the tensors in one block. newRun gives
 * a OneDnnRun a block and scratchpad of its own, binds the primitives' arguments to them once and
 * warms it with an inference on zeros. From then on infer only sets the input addresses, executes
 * the steps in order and converts the outputs to plain float. Runs only read the model, but each
 * call overwrites its run's buffers, so a run serves one call at a time.
 */
#include "inference/onednn/onednn_model.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>

#include <omp.h>

#include "inference/onednn/onednn_compiler.hpp"

namespace engine::onednn {

InstructionSet effectiveInstructionSet() {
    using isa = dnnl::cpu_isa;
    switch (dnnl::get_effective_cpu_isa()) {
        case isa::sse41: return {"sse41", true};
        case isa::avx: return {"avx", true};
        case isa::avx2: return {"avx2", true};
        case isa::avx512_mic: return {"avx512_mic", true};
        case isa::avx512_mic_4ops: return {"avx512_mic_4ops", true};
        case isa::avx512_core: return {"avx512_core", true};
        case isa::avx512_core_vnni: return {"avx512_core_vnni", false};
        case isa::avx512_core_bf16: return {"avx512_core_bf16", false};
        case isa::avx512_core_amx: return {"avx512_core_amx", false};
        case isa::avx2_vnni: return {"avx2_vnni", false};
        // An instruction set not listed counts as saturating: the routes chosen for that keep the
        // sums exact on either kind of kernel.
        default: return {"unknown", true};
    }
}

// Writes a value as float in plain N, C, H, W order, dequantizing int8.
void readPlain(const Value& v, const Buffers& buffers, float* out) {
    const int64_t channels = v.channels();
    auto convert = [&](auto* in) {
        if (!v.channelsLast()) {
            size_t n = v.count();
            // Elements per channel of one batch item. Shape {2, 3, 4} has n = 24 and inner = 24 /
            // 6 = 4, so element 13 belongs to channel (13 / 4) % 3 = 0, of the second item. The
            // max keeps the divisor above zero for an empty batch.
            size_t inner = n / static_cast<size_t>(std::max<int64_t>(1, v.shape[0] * channels));
            for (size_t i = 0; i < n; ++i) {
                float s = v.scale.empty() ? 1.f : v.scaleOf(static_cast<int64_t>((i / inner) % channels));
                out[i] = static_cast<float>(in[i]) * s;
            }
            return;
        }
        const int64_t batch = v.shape[0];
        const size_t plane = static_cast<size_t>(v.shape[2] * v.shape[3]);
        for (int64_t b = 0; b < batch; ++b) {
            // Each channel fills its own plane of dst, so threads never write the same element.
            // With 3 channels and a plane of 4, pixel 2 of channel 1 moves from 2 * 3 + 1 = 7 to 1
            // * 4 + 2 = 6.
            const auto* src = in + static_cast<size_t>(b) * plane * channels;
            float* dst = out + static_cast<size_t>(b) * plane * channels;
#pragma omp parallel for if (worthThreads(plane * size_t(channels)))
            for (int64_t c = 0; c < channels; ++c) {
                float s = v.scale.empty() ? 1.f : v.scaleOf(c);
                for (size_t p = 0; p < plane; ++p)
                    dst[static_cast<size_t>(c) * plane + p] = static_cast<float>(src[p * channels + c]) * s;
            }
        }
    };
    switch (v.type) {
        case dt::u8: convert(v.data<uint8_t>(buffers)); break;
        case dt::s8: convert(v.data<int8_t>(buffers)); break;
        default: convert(v.data<float>(buffers)); break;
    }
}

// The tensors and scratchpad of one run at a time, over a shared model.
class OneDnnRun : public ModelRun {
public:
    explicit OneDnnRun(std::shared_ptr<const OneDnnModel> model);

    void infer(const std::vector<const float*>& inputs, const std::vector<float*>& outputs) override {
        // OpenMP keeps this setting per calling thread, and a run may be called from another
        // thread than the one that compiled the model.
        omp_set_num_threads(model->threads);
        bindInputs(inputs);
        for (size_t i = 0; i < model->steps.size(); ++i) runStep(i);
        stream.wait();
        writeOutputs(outputs);
    }

    std::vector<StepTime> profile(const std::vector<const float*>& inputs, const std::vector<float*>& outputs,
                                  int repeat) override {
        using Clock = std::chrono::steady_clock;
        omp_set_num_threads(model->threads);
        bindInputs(inputs);
        const std::vector<Step>& steps = model->steps;
        // One slot more than there are steps: the last one times writeOutputs.
        std::vector<std::vector<double>> times(steps.size() + 1);
        // Pass 0 is run but not timed, so repeat = 5 makes six passes and five samples per step.
        for (int run = 0; run <= repeat; ++run) {
            for (size_t i = 0; i <= steps.size(); ++i) {
                const auto start = Clock::now();
                if (i < steps.size()) {
                    runStep(i);
                    // Waiting after each step charges its work to its own time, not to the next
                    // step's.
                    stream.wait();
                } else {
                    writeOutputs(outputs);
                }
                if (run > 0)
                    times[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        }
        std::vector<StepTime> result;
        for (size_t i = 0; i <= steps.size(); ++i) {
            StepTime t = i < steps.size() ? steps[i].label : StepTime{"outputs", "layout", "to planes", 0.0};
            t.milliseconds = medianOf(times[i]);
            result.push_back(std::move(t));
        }
        return result;
    }

private:
    // The network reads the caller's planes where they are.
    void bindInputs(const std::vector<const float*>& inputs) {
        // Inputs come in the order of Graph::parameters and must stay valid until the call
        // returns. The cast is there only because Buffers holds void*; steps must not write to an
        // external tensor.
        for (size_t k = 0; k < model->inputValues.size(); ++k)
            buffers[size_t(model->inputValues[k]->id)] = const_cast<float*>(inputs[k]);
    }

    void runStep(size_t i) {
        const Step& step = model->steps[i];
        // A step has either a loop or a primitive; for a loop, arguments[i] stays empty.
        if (step.loop)
            step.loop(buffers);
        else
            step.primitive.execute(stream, arguments[i]);
    }

    void writeOutputs(const std::vector<float*>& outputs) const {
        for (size_t k = 0; k < model->outputValues.size(); ++k) readPlain(*model->outputValues[k], buffers, outputs[k]);
    }

    // Declared before stream, which is built from the model's engine. Holding the model also keeps
    // the weights alive that arguments refers to.
    std::shared_ptr<const OneDnnModel> model;
    dnnl::stream stream;
    std::shared_ptr<void> block, scratchpad;
    Buffers buffers;                                               // by value id, into block
    std::vector<std::unordered_map<int, dnnl::memory>> arguments;  // by step: the primitives' memory of this run
};

namespace {

// Runs body with the library's errors as the engine's: memory the library
// could not get is memory the program could not get, reported as such.
template <typename Body>
auto translatingOneDnnErrors(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const dnnl::error& e) {
        if (e.status == dnnl_out_of_memory) throw std::bad_alloc();
        throw EngineError(GENERAL_ERROR, std::string("oneDNN: ") + e.what());
    }
}

constexpr size_t kAlignment = 64;
// Rounds up to a multiple of 64: 1 gives 64, 64 stays 64, 100 gives 128. Sizes rounded this way
// keep every offset in the block aligned too.
size_t aligned(size_t bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment; }

std::shared_ptr<void> alignedBlock(size_t bytes) {
    // The size must be a multiple of the alignment, and a request for zero bytes may return null,
    // which would pass for lack of memory; hence at least 1, rounded up to 64.
    std::shared_ptr<void> block(std::aligned_alloc(kAlignment, aligned(std::max<size_t>(bytes, 1))), std::free);
    if (!block) throw std::bad_alloc();
    return block;
}

}  // namespace

// A tensor lives from the first step that uses it to the last (the outputs to
// the end): two tensors whose lives meet, even at one step, never share a
// byte, so no step reads what it writes. Largest first, each at the lowest
// offset free for its whole life.
void OneDnnModel::layOut() {
    const size_t count = valueList.size();
    // Larger than any step index and than steps.size(), the end given to outputs, so it can only
    // mean that no step uses the tensor.
    const size_t never = steps.size() + 1;
    std::vector<size_t> first(count, never), last(count, 0);
    for (size_t i = 0; i < steps.size(); ++i)
        for (const ValuePtr& v : steps[i].uses) {
            first[size_t(v->id)] = std::min(first[size_t(v->id)], i);
            last[size_t(v->id)] = std::max(last[size_t(v->id)], i);
        }
    // One past the last step: outputs are read by writeOutputs after all the steps, so no later
    // step may reuse their bytes.
    for (const ValuePtr& v : outputValues) last[size_t(v->id)] = steps.size();
    for (size_t id = 0; id < count; ++id)
        if (first[id] == never) first[id] = 0, last[id] = steps.size();  // used by no step: kept apart
    std::vector<size_t> order;
    for (size_t id = 0; id < count; ++id)
        if (!valueList[id]->external) order.push_back(id);
    auto bytes = [this](size_t id) { return aligned(valueList[id]->desc.get_size()); };
    // Stable, so tensors of equal size stay in id order and the layout is the same each time.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bytes(a) > bytes(b); });
    offsets.assign(count, 0);
    std::vector<size_t> placed;
    blockBytes = 0;
    for (size_t id : order) {
        std::vector<std::pair<size_t, size_t>> taken;  // [begin, end) of the placed tensors alive with this one
        // Both ends of a life are inclusive: lives 0-2 and 2-5 meet at step 2 and need separate
        // bytes, while 0-2 and 3-5 may share.
        for (size_t other : placed)
            if (first[other] <= last[id] && first[id] <= last[other])
                taken.emplace_back(offsets[other], offsets[other] + bytes(other));
        std::sort(taken.begin(), taken.end());
        size_t offset = 0;
        // Takes the first gap that is large enough. With [0, 128) and [256, 384) taken, 128 bytes
        // go to offset 128, but 192 bytes go to 384. Taken ranges can overlap one another, as
        // their own lives need not meet, so the max keeps offset from moving back.
        for (const auto& range : taken) {
            if (offset + bytes(id) <= range.first) break;
            offset = std::max(offset, range.second);
        }
        offsets[id] = offset;
        placed.push_back(id);
        blockBytes = std::max(blockBytes, offset + bytes(id));
    }
}

std::unique_ptr<ModelRun> OneDnnModel::newRun() const {
    return translatingOneDnnErrors([this] { return readiedRun(); });
}

std::unique_ptr<ModelRun> OneDnnModel::readiedRun() const {
    // shared_from_this needs the model to be owned by a shared_ptr already, as compileOneDnnModel
    // makes it.
    auto run = std::make_unique<OneDnnRun>(shared_from_this());
    // A first run touches every buffer and readies the kernels: the first
    // frame is as fast as the ones after it.
    std::vector<std::vector<float>> outputs;
    std::vector<const float*> in;
    std::vector<float*> out;
    for (const auto& buffer : warmInputs) in.push_back(buffer.data());
    for (const ValuePtr& v : outputValues) outputs.emplace_back(v->count());
    for (auto& buffer : outputs) out.push_back(buffer.data());
    run->infer(in, out);
    return run;
}

OneDnnRun::OneDnnRun(std::shared_ptr<const OneDnnModel> shared) : model(std::move(shared)), stream(model->engine) {
    block = alignedBlock(model->blockBytes);
    if (model->scratchpadBytes > 0) scratchpad = alignedBlock(model->scratchpadBytes);
    // External tensors stay null here until bindInputs sets them on each call.
    buffers.assign(model->valueList.size(), nullptr);
    for (const ValuePtr& v : model->valueList)
        if (!v->external) buffers[size_t(v->id)] = static_cast<char*>(block.get()) + model->offsets[size_t(v->id)];
    // The primitives' arguments over this run's buffers, one memory object per tensor.
    std::vector<dnnl::memory> memories(model->valueList.size());
    arguments.resize(model->steps.size());
    for (size_t i = 0; i < model->steps.size(); ++i) {
        const Step& step = model->steps[i];
        if (step.loop) continue;
        for (const auto& argument : step.arguments) {
            dnnl::memory& bound = arguments[i][argument.first];
            if (const ValuePtr& v = argument.second.value) {
                dnnl::memory& m = memories[size_t(v->id)];
                // Made once, with the address fixed. bindInputs later changes buffers but not
                // these objects, so an external tensor can be read by loops, not passed to a
                // primitive.
                if (!m) m = dnnl::memory(v->desc, model->engine, buffers[size_t(v->id)]);
                bound = m;
            } else if (argument.first == DNNL_ARG_SCRATCHPAD) {
                // Every primitive uses the same scratchpad from its start: steps run one after
                // another, and it is as large as the largest request.
                bound = dnnl::memory(argument.second.shared.get_desc(), model->engine, scratchpad.get());
            } else {
                // Copies a handle, not the data: all runs read the same weights.
                bound = argument.second.shared;
            }
        }
    }
}

OneDnnModel::OneDnnModel(const Graph& graph, const std::vector<Shape>& shapes, const FusedGraph& fusion,
                         const BackendChoice& choice)
    : threads(choice.threads > 0 ? choice.threads : omp_get_num_procs()) {
    // oneDNN plans primitives for the thread count in force when they are created, so it is set
    // before compiling, to the value that runs set again.
    omp_set_num_threads(threads);
    Compiler(*this, graph, shapes, fusion, choice).run();
    // Needs the complete list of steps and outputs, since lifetimes follow from them.
    layOut();
    result.backend = choice.int8 ? "onednn int8" : "onednn f32";
    result.instructionSet = effectiveInstructionSet().name;
    // Same order as inputValues, as bindInputs pairs the two by position.
    for (int p : graph.parameters) warmInputs.emplace_back(static_cast<size_t>(elementCount(shapes[size_t(p)])), 0.f);
}

}  // namespace engine::onednn

namespace engine {

std::vector<OpId> oneDnnLoweredOps() { return onednn::Compiler::loweredOps(); }

std::shared_ptr<const CompiledModel> compileOneDnnModel(const Graph& graph, const std::vector<Shape>& shapes,
                                                        const FusedGraph& fusion, const BackendChoice& choice) {
    return onednn::translatingOneDnnErrors([&]() -> std::shared_ptr<const CompiledModel> {
        return std::make_shared<const onednn::OneDnnModel>(graph, shapes, fusion, choice);
    });
}

}  // namespace engine
