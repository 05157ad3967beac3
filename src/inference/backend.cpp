/*
 * Routes compilation and the list of lowered ops to the OpenCV or oneDNN backend; POSE_HAVE_ONEDNN
 * decides at build time whether oneDNN can be reached and which of the two is the default.
 */
#include "inference/backend.hpp"

#include <algorithm>

namespace engine {

BackendKind BackendChoice::defaultBackend() {
#ifdef POSE_HAVE_ONEDNN
    return BackendKind::OneDnn;
#else
    return BackendKind::OpenCV;
#endif
}

std::shared_ptr<const CompiledModel> compileModel(const Graph& graph, const std::vector<Shape>& shapes,
                                                  const BackendChoice& choice) {
#ifndef POSE_HAVE_ONEDNN
    // Refused before any fusion work, so a request for oneDNN never silently runs on OpenCV
    // instead.
    if (choice.kind == BackendKind::OneDnn) throw EngineError(NOT_IMPLEMENTED, "this build has no oneDNN backend");
#endif
    // Which nodes run together is decided once, the same for every backend.
    const FusedGraph fusion = fuseGraph(graph, shapes);
#ifdef POSE_HAVE_ONEDNN
    if (choice.kind == BackendKind::OneDnn) return compileOneDnnModel(graph, shapes, fusion, choice);
#endif
    return compileOpenCvModel(graph, shapes, fusion, choice);
}

std::vector<OpId> loweredOps(BackendKind kind) {
    if (kind == BackendKind::OneDnn) {
#ifdef POSE_HAVE_ONEDNN
        return oneDnnLoweredOps();
#else
        return {};
#endif
    }
    return openCvLoweredOps();
}

double medianOf(std::vector<double>& times) {
    if (times.empty()) return 0.0;
    const size_t middle = times.size() / 2;
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(middle), times.end());
    const double upper = times[middle];
    if (times.size() % 2) return upper;
    // nth_element leaves nothing larger than upper before middle, so the largest value there is
    // the lower of the two middle ones: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
    return (*std::max_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(middle)) + upper) / 2;
}

}  // namespace engine
