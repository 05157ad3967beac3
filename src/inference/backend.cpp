#include "inference/backend.hpp"

namespace engine {

BackendKind BackendChoice::defaultBackend() {
#ifdef POSE_HAVE_ONEDNN
    return BackendKind::OneDnn;
#else
    return BackendKind::OpenCV;
#endif
}

std::unique_ptr<CompiledModel> compileModel(const Graph& graph, const std::vector<Shape>& shapes,
                                            const BackendChoice& choice) {
    if (choice.kind == BackendKind::OneDnn) {
#ifdef POSE_HAVE_ONEDNN
        return compileOneDnnModel(graph, shapes, choice);
#else
        throw EngineError(NOT_IMPLEMENTED, "this build has no oneDNN backend");
#endif
    }
    return compileOpenCvModel(graph, shapes, choice);
}

}  // namespace engine
