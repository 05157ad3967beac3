// The Python module pose_demo: the library's Estimator and draw over numpy
// arrays, with the network run outside the interpreter's lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "demo/preflight/key_file_mode.hpp"
#include "pose_demo/estimator.hpp"
#include "vurko/container/model_keys.hpp"

namespace py = pybind11;

namespace {

// The Python type name of value, for messages.
std::string typeName(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

[[noreturn]] void raiseType(const std::string& message) { throw py::type_error(message); }
[[noreturn]] void raiseValue(const std::string& message) { throw py::value_error(message); }

// A path argument as a string (str or os.PathLike), "" for None.
std::string pathArgument(py::handle value, const char* name, bool optional) {
    if (value.is_none() && optional) {
        return {};
    }
    if (!py::isinstance<py::str>(value) && !py::hasattr(value, "__fspath__")) {
        raiseType(std::string(name) + " must be a path (str or os.PathLike)" + (optional ? " or None" : "") + ", not " +
                  typeName(value));
    }
    // os.fspath hands a str back unchanged and calls __fspath__ on other objects, which may give
    // bytes; the next check turns those away.
    const py::object path = py::module_::import("os").attr("fspath")(value);
    if (!py::isinstance<py::str>(path)) {
        raiseType(std::string(name) + " must be a text path, not " + typeName(path));
    }
    return path.cast<std::string>();
}

// A whole-number argument; fallback for None when allowed.
int intArgument(py::handle value, const char* name, bool noneAllowed, int fallback) {
    if (value.is_none() && noneAllowed) {
        return fallback;
    }
    // bool is a subclass of int in Python, so True would otherwise pass as 1.
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) {
        raiseType(std::string(name) + " must be an int" + (noneAllowed ? " or None" : "") + ", not " + typeName(value));
    }
    const long long whole = value.cast<long long>();
    // Beyond int the library's own range check would not see the value.
    if (whole < -(1LL << 30) || whole > (1LL << 30)) {
        raiseValue(std::string(name) + " is out of range");
    }
    // The limits are 2^30 either way, inclusive: 1073741824 gets here and 1073741825 does not, so
    // the cast loses nothing.
    return static_cast<int>(whole);
}

// The frame as a picture over the array's own pixels (no copy). The array must stay alive while it is used.
cv::Mat framePicture(py::handle value) {
    if (!py::isinstance<py::array>(value)) {
        raiseType("frame must be a numpy array of shape HxWx3 and dtype uint8 (BGR), not " + typeName(value));
    }
    const auto array = py::reinterpret_borrow<py::array>(value);
    if (!array.dtype().is(py::dtype::of<std::uint8_t>())) {
        raiseType("frame must have dtype uint8, not " + std::string(py::str(array.dtype())));
    }
    // The dimension count goes first: asking a two-dimensional array for shape(2) would throw an
    // index error instead of this message.
    if (array.ndim() != 3 || array.shape(2) != 3) {
        raiseValue("frame must have the shape HxWx3 (BGR), not " + std::string(py::str(value.attr("shape"))));
    }
    if (array.shape(0) == 0 || array.shape(1) == 0) {
        raiseValue("frame must not be empty");
    }
    // cv::Mat gets no step below and takes rows as packed, cols * 3 bytes apart; a sliced or
    // transposed array would be misread.
    if ((array.flags() & py::array::c_style) == 0) {
        raiseValue("frame must be C-contiguous; numpy.ascontiguousarray(frame) makes a copy that is");
    }
    if (array.shape(0) > (1 << 20) || array.shape(1) > (1 << 20)) {
        raiseValue("frame is too large");
    }
    // At most 1048576 each way, both sizes fit an int. The cv::Mat holds no reference to the
    // array.
    return cv::Mat(static_cast<int>(array.shape(0)), static_cast<int>(array.shape(1)), CV_8UC3,
                   const_cast<void*>(array.data()));
}

bool boolArgument(py::handle value, const char* name) {
    if (!py::isinstance<py::bool_>(value)) {
        raiseType(std::string(name) + " must be a bool, not " + typeName(value));
    }
    return value.cast<bool>();
}

// Creates Python objects, so the caller must hold the interpreter's lock. No people gives an empty
// list.
py::list peopleList(const std::vector<pose_demo::Person>& people) {
    py::list list;
    for (const pose_demo::Person& person : people) {
        py::list keypoints;
        for (const pose_demo::Joint& joint : person.joints) {
            py::dict entry;
            entry["type"] = joint.type;
            entry["x"] = joint.x;
            entry["y"] = joint.y;
            entry["nx"] = joint.nx;
            entry["ny"] = joint.ny;
            entry["score"] = joint.score;
            keypoints.append(std::move(entry));
        }
        py::dict entry;
        entry["id"] = person.id;
        entry["score"] = person.score;
        entry["keypoints"] = std::move(keypoints);
        list.append(std::move(entry));
    }
    return list;
}

// A mapping's item; TypeError naming what is missing.
py::object item(py::handle mapping, const char* key, const std::string& what) {
    if (!py::isinstance<py::dict>(mapping) && !py::hasattr(mapping, "__getitem__")) {
        raiseType(what + " must be a dict, not " + typeName(mapping));
    }
    try {
        // The lookup runs when the accessor converts to py::object for the return, still inside
        // the try. Any Python error it raises, not just a missing key, ends in the TypeError
        // below.
        return mapping[key];
    } catch (const py::error_already_set&) {
        raiseType(what + " has no '" + key + "'");
    }
}

// Subclasses count too, so numpy.float64 passes while numpy.float32 does not; bool is shut out as
// in intArgument.
double numberArgument(py::handle value, const std::string& name) {
    if ((!py::isinstance<py::float_>(value) && !py::isinstance<py::int_>(value)) || py::isinstance<py::bool_>(value)) {
        raiseType(name + " must be a number, not " + typeName(value));
    }
    return value.cast<double>();
}

// Reads back from peopleList's form what is needed for drawing: id, and type, nx and ny per
// keypoint. The score, x and y entries are not looked at, so dicts without them are accepted.
// Needs the interpreter's lock.
std::vector<pose_demo::Person> peopleOf(py::handle people) {
    if (!py::isinstance<py::list>(people) && !py::isinstance<py::tuple>(people)) {
        raiseType("people must be a list of people as estimate returns them, not " + typeName(people));
    }
    std::vector<pose_demo::Person> result;
    for (const py::handle entry : people) {
        pose_demo::Person person;
        person.id = intArgument(item(entry, "id", "a person"), "a person's id", false, 0);
        const py::object keypoints = item(entry, "keypoints", "a person");
        if (!py::isinstance<py::list>(keypoints) && !py::isinstance<py::tuple>(keypoints)) {
            raiseType("a person's keypoints must be a list, not " + typeName(keypoints));
        }
        for (const py::handle keypoint : keypoints) {
            pose_demo::Joint joint;
            joint.type = intArgument(item(keypoint, "type", "a keypoint"), "a keypoint's type", false, 0);
            joint.nx = numberArgument(item(keypoint, "nx", "a keypoint"), "a keypoint's nx");
            joint.ny = numberArgument(item(keypoint, "ny", "a keypoint"), "a keypoint's ny");
            person.joints.push_back(joint);
        }
        result.push_back(std::move(person));
    }
    return result;
}

// Copies into a new array that owns its memory, so the result outlives the picture, which must
// have three 8-bit channels.
py::array arrayOf(const cv::Mat& picture) {
    py::array_t<std::uint8_t> array({picture.rows, picture.cols, 3});
    for (int row = 0; row < picture.rows; ++row) {
        // Row by row, because a cv::Mat may have padding between rows and the array has none; a
        // 640-pixel row copies 1920 bytes.
        std::copy(picture.ptr<std::uint8_t>(row), picture.ptr<std::uint8_t>(row) + picture.cols * 3,
                  array.mutable_data(row, 0, 0));
    }
    return std::move(array);
}

// Needs the interpreter's lock. Under a filter that turns warnings into errors this raises, and
// the constructor stops before loading the model.
void warn(const std::string& message) {
    py::module_::import("warnings").attr("warn")(message, py::module_::import("builtins").attr("RuntimeWarning"), 2);
}

// One estimator behind a lock: calls from several threads take turns, and
// close waits for the call in progress.
class PythonEstimator {
public:
    // Checks and converts the arguments with the interpreter's lock held, gives its warnings, then
    // loads the model without the lock. Taking plain py::object lets a wrong type reach the
    // messages made here.
    PythonEstimator(py::object model, py::object keys, py::object weights, py::object backend, py::object threads,
                    py::object tracker, py::object trackMemory, py::object minLimbs, py::object completeLimbs,
                    py::object scale, py::object scales, py::object flip, py::object accurate, py::object peakThreshold,
                    py::object limbThreshold) {
        pose_demo::EstimatorOptions options;
        options.model = pathArgument(model, "model", false);
        options.keys = pathArgument(keys, "keys", true);
        options.weights = pathArgument(weights, "weights", true);
        if (!py::isinstance<py::str>(backend)) {
            raiseType("backend must be a str, not " + typeName(backend));
        }
        options.backend = backend.cast<std::string>();
        options.threads = intArgument(threads, "threads", true, 0);
        // None has become 0 in the options, so a 0 the caller wrote is refused here; other numbers
        // go on to the Estimator.
        if (!threads.is_none() && options.threads == 0) {
            raiseValue("threads must be from 1 to 1024");
        }
        if (!py::isinstance<py::str>(tracker)) {
            raiseType("tracker must be a str, not " + typeName(tracker));
        }
        const std::string trackerName = tracker.cast<std::string>();
        if (trackerName == "memory") {
            options.tracker = pose_demo::Tracker::Memory;
        } else if (trackerName != "frame") {
            raiseValue("tracker must be frame or memory, got '" + trackerName + "'");
        }
        options.trackMemory = intArgument(trackMemory, "track_memory", true, -1);
        // -1 stands for an argument left out, so explicit negatives are refused; 0 is let through.
        if (!trackMemory.is_none() && options.trackMemory < 0) {
            raiseValue("track_memory must not be negative");
        }
        options.minLimbs = intArgument(minLimbs, "min_limbs", false, 0);
        options.completeLimbs = boolArgument(completeLimbs, "complete_limbs");
        options.scale = numberArgument(scale, "scale");
        if (!scales.is_none()) {
            if (!py::isinstance<py::list>(scales) && !py::isinstance<py::tuple>(scales)) {
                raiseType("scales must be a list of numbers or None, not " + typeName(scales));
            }
            for (const py::handle each : scales) {
                options.scales.push_back(numberArgument(each, "each of scales"));
            }
            // An empty list would leave options.scales just as None does, so it is refused rather
            // than silently ignored.
            if (options.scales.empty()) {
                raiseValue("scales must be 1 to 4 numbers from 0.05 to 5");
            }
        }
        options.flip = boolArgument(flip, "flip");
        options.accurate = boolArgument(accurate, "accurate");
        if (!peakThreshold.is_none()) {
            options.peakThreshold = numberArgument(peakThreshold, "peak_threshold");
        }
        if (!limbThreshold.is_none()) {
            options.limbThreshold = numberArgument(limbThreshold, "limb_threshold");
        }
        if (!trackMemory.is_none() && options.tracker != pose_demo::Tracker::Memory) {
            warn("track_memory has no effect without tracker='memory'");
        }
        const char* fromEnvironment = std::getenv(velk::vurko::modelKeysEnvironmentVariable);
        // The keys argument wins over the environment variable, and an empty one counts as not
        // given. The inner test keeps a null getenv result out of std::string.
        const std::string keyFile = !options.keys.empty() ? options.keys : fromEnvironment ? fromEnvironment : "";
        if (const std::string warning = demo::keyFileModeWarning(keyFile); !warning.empty()) {
            warn(warning);
        }
        // No Python object may be touched from here on, as other Python threads run during the
        // load. If loading throws, unwinding takes the lock back before pybind11 translates the
        // exception. No other thread has this object yet, so the mutex is not needed.
        py::gil_scoped_release unlocked;
        estimator = std::make_unique<pose_demo::Estimator>(options);
    }

    // Runs the network with only the mutex held and builds the result once the interpreter's lock
    // is back. The frame parameter keeps the array referenced throughout, which the uncopied
    // pixels rely on.
    py::list estimate(py::object frame) {
        const cv::Mat picture = framePicture(frame);
        std::vector<pose_demo::Person> people;
        {
            // The order matters: locals are destroyed in reverse, so the mutex is let go before
            // the interpreter's lock is taken back. Otherwise this thread could hold the mutex
            // while waiting for the interpreter, and closed or inputSize hold the interpreter
            // while waiting for the mutex: a deadlock.
            py::gil_scoped_release unlocked;
            const std::lock_guard<std::mutex> lock(mutex);
            people = open().estimate(picture);
        }
        return peopleList(people);
    }

    void reset() {
        py::gil_scoped_release unlocked;
        const std::lock_guard<std::mutex> lock(mutex);
        open().reset();
    }

    py::array draw(py::object frame, py::object people) {
        const std::vector<pose_demo::Person> list = peopleOf(people);
        const cv::Mat picture = framePicture(frame);
        cv::Mat drawn;
        {
            py::gil_scoped_release unlocked;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                // Called for its check alone, so drawing with a closed estimator raises
                // ValueError. The mutex is dropped before the drawing, which works on the picture
                // and the converted list only.
                open();
            }
            drawn = pose_demo::draw(picture, list);
        }
        return arrayOf(drawn);
    }

    // Frees the network; later calls raise ValueError. Closing twice is harmless.
    void close() {
        py::gil_scoped_release unlocked;
        // Declared before the guard and so destroyed after it: the mutex is already free when the
        // network is torn down, and the interpreter's lock comes back last.
        std::unique_ptr<pose_demo::Estimator> closing;
        const std::lock_guard<std::mutex> lock(mutex);
        closing = std::move(estimator);
    }

    // Takes the mutex with the interpreter's lock held. That cannot deadlock while no holder of
    // the mutex waits for the interpreter before letting go; new methods must keep to this.
    bool closed() {
        const std::lock_guard<std::mutex> lock(mutex);
        return !estimator;
    }

    // Width comes first, unlike the height-first shape of a numpy frame. Raises ValueError once
    // closed.
    py::tuple inputSize() {
        const std::lock_guard<std::mutex> lock(mutex);
        const cv::Size size = open().networkInputSize();
        return py::make_tuple(size.width, size.height);
    }

private:
    // The caller must hold the mutex, and the reference is good only until it lets go, since close
    // may then take the estimator away. pybind11 turns std::invalid_argument into ValueError.
    pose_demo::Estimator& open() {
        if (!estimator) {
            throw std::invalid_argument("the estimator is closed");
        }
        return *estimator;
    }

    // Guards the estimator pointer, null once closed, and the calls made through it.
    std::mutex mutex;
    std::unique_ptr<pose_demo::Estimator> estimator;
};

}  // namespace

PYBIND11_MODULE(pose_demo, module) {
    module.doc() = "Multi-person pose estimation with tracked ids: the engine of the pose_demo program.";
    module.attr("__version__") = POSE_DEMO_VERSION;
    py::register_exception<pose_demo::Error>(module, "Error", PyExc_RuntimeError);

    // Several keyword defaults below come from here and follow EstimatorOptions; the signature in
    // the docstring is plain text and must be kept in step by hand.
    const pose_demo::EstimatorOptions defaults;
    // The py::arg entries go by position, so their order must match the constructor's parameters;
    // those after kw_only have to be passed by name. __exit__ returns None, so an exception raised
    // inside a with block still reaches the caller.
    py::class_<PythonEstimator>(
        module, "Estimator",
        "Estimator(model, keys=None, *, weights=None, backend='onednn', threads=None, "
        "tracker='frame', track_memory=None, min_limbs=5, complete_limbs=False, scale=1.0, scales=None, "
        "flip=False, accurate=False, peak_threshold=None, limb_threshold=None)\n\n"
        "Loads a model container or a network as pose_demo does: keys names the key file "
        "(None: the file $POSE_MODEL_KEYS names). Raises pose_demo.Error for a model or "
        "key file that cannot be used, ValueError and TypeError for bad arguments.")
        .def(py::init<py::object, py::object, py::object, py::object, py::object, py::object, py::object, py::object,
                      py::object, py::object, py::object, py::object, py::object, py::object, py::object>(),
             py::arg("model"), py::arg("keys") = py::none(), py::kw_only(), py::arg("weights") = py::none(),
             py::arg("backend") = defaults.backend, py::arg("threads") = py::none(), py::arg("tracker") = "frame",
             py::arg("track_memory") = py::none(), py::arg("min_limbs") = defaults.minLimbs,
             py::arg("complete_limbs") = defaults.completeLimbs, py::arg("scale") = defaults.scale,
             py::arg("scales") = py::none(), py::arg("flip") = defaults.flip, py::arg("accurate") = defaults.accurate,
             py::arg("peak_threshold") = py::none(), py::arg("limb_threshold") = py::none())
        .def("estimate", &PythonEstimator::estimate, py::arg("frame"),
             "The people of frame (a uint8 HxWx3 BGR array, as OpenCV reads it), the next frame of the sequence: "
             "a list of {'id', 'score', 'keypoints': [{'type', 'x', 'y', 'nx', 'ny', 'score'}]}, the values "
             "pose_demo --json writes; score is the mean of the joints' scores.")
        .def("draw", &PythonEstimator::draw, py::arg("frame"), py::arg("people"),
             "A new array: frame with people (as estimate returns them) drawn as pose_demo draws them.")
        .def("reset", &PythonEstimator::reset, "Starts a new sequence: the next frame is tracked afresh.")
        .def("close", &PythonEstimator::close, "Frees the network; later calls raise ValueError.")
        .def_property_readonly("closed", &PythonEstimator::closed)
        .def_property_readonly("input_size", &PythonEstimator::inputSize,
                               "(width, height) of the network input the frames are letterboxed into.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PythonEstimator& self, py::args) { self.close(); });
}
