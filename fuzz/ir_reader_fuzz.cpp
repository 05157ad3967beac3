// Feeds the network reader descriptions and weights from memory. Input layout:
// two bytes (little-endian) give the weights length w, the next w bytes are
// the weights, the rest is the description. Networks that read and stay
// small are also loaded and run once, so the layers built from what the
// reader accepted get exercised too.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "inference/graph_shapes.hpp"
#include "inference/ie_api.hpp"
#include "inference/ie_owners.hpp"
#include "inference/ir_reader.hpp"

namespace {

// The limit is 16384 elements per tensor, inclusive: 1x3x64x64 has 12288 and runs, while 1x3x80x80
// has 19200 and is only read. It keeps single inputs fast.
constexpr int64_t kMaxRunElements = 1 << 14;

// Two valid networks to start from: version 10 and version 7.
const char* const kSeedV10 = R"(<?xml version="1.0"?>
<net name="seed" version="10"><layers>
<layer id="0" name="data" type="Parameter" version="opset1"><data element_type="f32" shape="1,2,5,5"/>
<output><port id="0" precision="FP32"><dim>1</dim><dim>2</dim><dim>5</dim><dim>5</dim></port></output></layer>
<layer id="1" name="w" type="Const" version="opset1"><data element_type="i8" offset="0" shape="3,2,3,3" size="54"/>
<output><port id="1"><dim>3</dim><dim>2</dim><dim>3</dim><dim>3</dim></port></output></layer>
<layer id="2" name="wf" type="Convert" version="opset1"><data destination_type="f32"/>
<input><port id="0"><dim>3</dim><dim>2</dim><dim>3</dim><dim>3</dim></port></input>
<output><port id="1"><dim>3</dim><dim>2</dim><dim>3</dim><dim>3</dim></port></output></layer>
<layer id="3" name="conv" type="Convolution" version="opset1"><data strides="1,1" dilations="1,1" pads_begin="1,0" pads_end="1,2"/>
<input><port id="0"><dim>1</dim><dim>2</dim><dim>5</dim><dim>5</dim></port><port id="1"><dim>3</dim><dim>2</dim><dim>3</dim><dim>3</dim></port></input>
<output><port id="2"><dim>1</dim><dim>3</dim><dim>5</dim><dim>5</dim></port></output></layer>
<layer id="4" name="b" type="Const" version="opset1"><data element_type="f16" offset="54" shape="1,3,1,1" size="6"/>
<output><port id="1"><dim>1</dim><dim>3</dim><dim>1</dim><dim>1</dim></port></output></layer>
<layer id="5" name="add" type="Add" version="opset1">
<input><port id="0"><dim>1</dim><dim>3</dim><dim>5</dim><dim>5</dim></port><port id="1"><dim>1</dim><dim>3</dim><dim>1</dim><dim>1</dim></port></input>
<output><port id="2"><dim>1</dim><dim>3</dim><dim>5</dim><dim>5</dim></port></output></layer>
<layer id="6" name="lo" type="Const" version="opset1"><data element_type="f32" offset="60" shape="" size="4"/><output><port id="1"/></output></layer>
<layer id="7" name="hi" type="Const" version="opset1"><data element_type="f32" offset="64" shape="" size="4"/><output><port id="1"/></output></layer>
<layer id="8" name="fq" type="FakeQuantize" version="opset1"><data levels="16"/>
<input><port id="0"><dim>1</dim><dim>3</dim><dim>5</dim><dim>5</dim></port><port id="1"/><port id="2"/><port id="3"/><port id="4"/></input>
<output><port id="5"><dim>1</dim><dim>3</dim><dim>5</dim><dim>5</dim></port></output></layer>
<layer id="9" name="pool" type="MaxPool" version="opset1"><data kernel="2,2" strides="2,2" pads_begin="0,0" pads_end="1,1" rounding_type="floor"/>
<input><port id="0"><dim>1</dim><dim>3</dim><dim>5</dim><dim>5</dim></port></input>
<output><port id="1"><dim>1</dim><dim>3</dim><dim>3</dim><dim>3</dim></port></output></layer>
<layer id="10" name="elu" type="Elu" version="opset1"><data alpha="0.5"/>
<input><port id="0"><dim>1</dim><dim>3</dim><dim>3</dim><dim>3</dim></port></input>
<output><port id="1"><dim>1</dim><dim>3</dim><dim>3</dim><dim>3</dim></port></output></layer>
<layer id="11" name="cat" type="Concat" version="opset1"><data axis="1"/>
<input><port id="0"><dim>1</dim><dim>3</dim><dim>3</dim><dim>3</dim></port><port id="1"><dim>1</dim><dim>3</dim><dim>3</dim><dim>3</dim></port></input>
<output><port id="2"><dim>1</dim><dim>6</dim><dim>3</dim><dim>3</dim></port></output></layer>
<layer id="12" name="out" type="Result" version="opset1"><input><port id="0"><dim>1</dim><dim>6</dim><dim>3</dim><dim>3</dim></port></input></layer>
</layers><edges>
<edge from-layer="0" from-port="0" to-layer="3" to-port="0"/><edge from-layer="1" from-port="1" to-layer="2" to-port="0"/>
<edge from-layer="2" from-port="1" to-layer="3" to-port="1"/><edge from-layer="3" from-port="2" to-layer="5" to-port="0"/>
<edge from-layer="4" from-port="1" to-layer="5" to-port="1"/><edge from-layer="5" from-port="2" to-layer="8" to-port="0"/>
<edge from-layer="6" from-port="1" to-layer="8" to-port="1"/><edge from-layer="7" from-port="1" to-layer="8" to-port="2"/>
<edge from-layer="6" from-port="1" to-layer="8" to-port="3"/><edge from-layer="7" from-port="1" to-layer="8" to-port="4"/>
<edge from-layer="8" from-port="5" to-layer="9" to-port="0"/><edge from-layer="9" from-port="1" to-layer="10" to-port="0"/>
<edge from-layer="9" from-port="1" to-layer="11" to-port="0"/><edge from-layer="10" from-port="1" to-layer="11" to-port="1"/>
<edge from-layer="11" from-port="2" to-layer="12" to-port="0"/>
</edges></net>
)";

// Needs 80 bytes of weights. The convolution has 2 groups of one 3x3 kernel, 18 floats or 72
// bytes, followed by 2 float biases at offset 72. The ScaleShift layer reads its two pairs of
// floats from bytes 0 to 15, so it shares storage with the kernels. The Eltwise layer takes the
// convolution's output a second time, which gives the graph a branch as well as a chain.
const char* const kSeedV7 = R"(<?xml version="1.0"?>
<net name="seed" version="7" precision="FP32"><layers>
<layer id="0" name="data" type="Input" precision="FP32"><output><port id="0"><dim>1</dim><dim>2</dim><dim>4</dim><dim>4</dim></port></output></layer>
<layer id="1" name="conv" type="Convolution" precision="FP32"><data group="2" kernel="3,3" output="2" strides="1,1" dilations="1,1" pads_begin="1,1" pads_end="1,1"/>
<input><port id="0"><dim>1</dim><dim>2</dim><dim>4</dim><dim>4</dim></port></input>
<output><port id="1"><dim>1</dim><dim>2</dim><dim>4</dim><dim>4</dim></port></output>
<blobs><weights offset="0" size="72"/><biases offset="72" size="8"/></blobs></layer>
<layer id="2" name="ss" type="ScaleShift" precision="FP32">
<input><port id="0"><dim>1</dim><dim>2</dim><dim>4</dim><dim>4</dim></port></input>
<output><port id="1"><dim>1</dim><dim>2</dim><dim>4</dim><dim>4</dim></port></output>
<blobs><weights offset="0" size="8"/><biases offset="8" size="8"/></blobs></layer>
<layer id="3" name="relu" type="ReLU" precision="FP32"><data negative_slope="0.1"/>
<input><port id="0"><dim>1</dim><dim>2</dim><dim>4</dim><dim>4</dim></port></input>
<output><port id="1"><dim>1</dim><dim>2</dim><dim>4</dim><dim>4</dim></port></output></layer>
<layer id="4" name="sum" type="Eltwise" precision="FP32"><data operation="sum"/>
<input><port id="0"><dim>1</dim><dim>2</dim><dim>4</dim><dim>4</dim></port><port id="1"><dim>1</dim><dim>2</dim><dim>4</dim><dim>4</dim></port></input>
<output><port id="2"><dim>1</dim><dim>2</dim><dim>4</dim><dim>4</dim></port></output></layer>
<layer id="5" name="pool" type="Pooling" precision="FP32"><data pool-method="avg" kernel="2,2" strides="2,2" pads_begin="0,0" pads_end="0,0" rounding_type="ceil" exclude-pad="true"/>
<input><port id="0"><dim>1</dim><dim>2</dim><dim>4</dim><dim>4</dim></port></input>
<output><port id="1"><dim>1</dim><dim>2</dim><dim>2</dim><dim>2</dim></port></output></layer>
<layer id="6" name="pow" type="Power" precision="FP32"><data power="1" scale="2" shift="0.5"/>
<input><port id="0"><dim>1</dim><dim>2</dim><dim>2</dim><dim>2</dim></port></input>
<output><port id="1"><dim>1</dim><dim>2</dim><dim>2</dim><dim>2</dim></port></output></layer>
</layers><edges>
<edge from-layer="0" from-port="0" to-layer="1" to-port="0"/><edge from-layer="1" from-port="1" to-layer="2" to-port="0"/>
<edge from-layer="2" from-port="1" to-layer="3" to-port="0"/><edge from-layer="3" from-port="1" to-layer="4" to-port="0"/>
<edge from-layer="1" from-port="1" to-layer="4" to-port="1"/><edge from-layer="4" from-port="2" to-layer="5" to-port="0"/>
<edge from-layer="5" from-port="1" to-layer="6" to-port="0"/>
</edges></net>
)";

// Builds an input in the layout LLVMFuzzerTestOneInput takes apart: length, weights, description.
// The length has to fit in two bytes. It also has to be smaller than the total size minus one, or
// the modulo there would change it; the long descriptions see to that.
std::string seedInput(const char* xml, size_t weightsLength) {
    std::string input;
    input.push_back(char(weightsLength & 255));
    input.push_back(char(weightsLength >> 8));
    // A fixed pattern, starting 11, 48, 85, so the seeds are identical on each run. 37 and 251
    // share no factor, so no byte value repeats within the first 251 bytes.
    for (size_t i = 0; i < weightsLength; ++i) input.push_back(char((i * 37 + 11) % 251));
    return input + xml;
}

// Runs the accepted network on every backend (OpenCV, oneDNN float, oneDNN
// int8) when every tensor of it is small.
void exercise(ie_core_t* core, ie_network_t* network, const engine::Graph& graph) {
    // The shapes are worked out before anything is loaded, so an oversized network costs no
    // backend any memory or time. One tensor above the limit is enough to skip all three backends.
    std::vector<engine::Shape> shapes = engine::inferShapes(graph, {});
    for (const engine::Shape& s : shapes)
        if (engine::elementCount(s) > kMaxRunElements) return;
    // The third member links to a further setting, so each oneDNN entry below carries its backend
    // name and then its precision. The entries hold plain pointers to these two locals, which
    // therefore have to outlive the loop.
    ie_config_t f32{"INFERENCE_PRECISION", "f32", nullptr}, int8{"INFERENCE_PRECISION", "int8", nullptr};
    const ie_config_t configs[] = {
        {"BACKEND", "opencv", nullptr}, {"BACKEND", "onednn", &f32}, {"BACKEND", "onednn", &int8}};
    // The owners are created anew for each backend, so nothing is carried from one to the next.
    // The request is declared after the executable network and is therefore released before it.
    for (const ie_config_t& config : configs) {
        ie::ExecutableNetwork exe;
        ie::InferRequest request;
        IEStatusCode loaded = ie_core_load_network(core, network, "CPU", &config, exe.out());
        // A refused load is acceptable as long as it leaves an error text. A load that succeeds
        // but yields no request is passed over without a check.
        if (loaded == OK && ie_exec_network_create_infer_request(exe.get(), request.out()) == OK) {
            // The status is ignored because a failed inference is an allowed outcome; the aim is
            // to bring out crashes and memory errors. The second call repeats the work on the same
            // request, which also exercises whatever the first one left behind in it.
            ie_infer_request_infer(request.get());
            ie_infer_request_infer(request.get());
        } else if (loaded != OK && ie_last_error()[0] == '\0') {
            __builtin_trap();  // a refusal must say why
        }
    }
}

}  // namespace

// Puts the two seed networks into the corpus folders given on the command line.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // libFuzzer calls this before it reads the corpus, so seeds written here are picked up in the
    // same run.
    for (int i = 1; i < *argc; ++i) {
        const char* arg = (*argv)[i];
        struct stat info {};
        // Options, missing paths and plain files are skipped, so replaying a single input file
        // writes no seeds. The order matters: info is filled by stat before its mode is looked at.
        if (arg[0] == '-' || stat(arg, &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        std::string dir = arg;
        // 68 bytes cover the constants of the version 10 network: 3x2x3x3 int8 kernels take 54,
        // three f16 biases take 6 from offset 54, and the two f32 range limits sit at 60 and 64.
        // An existing seed file is overwritten.
        std::ofstream(dir + "/seed_v10", std::ios::binary) << seedInput(kSeedV10, 68);
        // 72 bytes of kernels and 8 of biases.
        std::ofstream(dir + "/seed_v7", std::ios::binary) << seedInput(kSeedV7, 80);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both length bytes must be there, and a size of 1 would make the modulo below divide by zero.
    if (size < 2) return 0;
    // The modulo brings any prefix into 0 to size - 2, the number of bytes that follow it, so no
    // input is wasted on a bad length. For a size of 102, a prefix of 68 stays 68 and leaves 32
    // bytes of description; a prefix of 300 becomes 300 % 101 = 98 and leaves 2.
    size_t weightsLength = (size_t(data[0]) | size_t(data[1]) << 8) % (size - 1);
    const uint8_t* weights = data + 2;
    const uint8_t* xml = weights + weightsLength;
    // Cannot wrap around, since weightsLength is at most size - 2; it may be zero, which tests an
    // empty description.
    size_t xmlSize = size - 2 - weightsLength;

    ie::Core core;
    // Creating the core does not depend on the input, so a failure here is reported as a crash and
    // not treated as a refusal.
    if (ie_core_create("", core.out()) != OK) __builtin_trap();
    // The weights live in their own allocation so that reading past them is caught.
    std::vector<uint8_t> ownWeights(weights, weights + weightsLength);
    // Declared after ownWeights, so on the failure path too the blob is gone before the bytes it
    // was made from.
    ie::Blob blob;
    ie::wrapBytes(ownWeights.data(), ownWeights.size(), blob);
    // The description gets its own allocation as well, with no terminating zero added, so the
    // reader has to keep to the length it is given.
    std::vector<uint8_t> ownXml(xml, xml + xmlSize);
    ie::Network network;
    if (ie_core_read_network_from_memory(core.get(), ownXml.data(), ownXml.size(), blob.get(), network.out()) == OK) {
        // A successful read must also pass the internal reader used for the size gate.
        engine::Graph graph = engine::readIrGraph(reinterpret_cast<const char*>(ownXml.data()), ownXml.size(),
                                                  ownWeights.data(), ownWeights.size());
        // The blob goes first, then the bytes behind it. The network runs only afterwards, so any
        // layer still pointing into the caller's weights would read released memory and show up
        // under a memory checker. The internal reader above needs the bytes, so this cannot move
        // before it.
        blob.reset();
        ownWeights.clear();
        // Clearing alone keeps the allocation; this asks the vector to give it back.
        ownWeights.shrink_to_fit();
        exercise(core.get(), network.get(), graph);
    } else if (ie_last_error()[0] == '\0') {
        __builtin_trap();  // every failure must say why
    }
    return 0;
}
