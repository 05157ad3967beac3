#pragma once

#include "demo/demo_options.hpp"

namespace demo {

// Throws UsageError("<option> and <option> name the same file (<path>)")
// when --json or --output-video is the same file as the source, the model,
// the weights, the key file or the other output, and when --coco-json or its
// image list is any input (a folder's files too) or, with --output-dir, any
// output an input takes (NAME.jsonl, NAME.mp4). Files are compared by
// identity (a symlink, a hard link or "./" counts), before anything is
// opened for writing.
void refuseOutputsOverInputs(const DemoOptions& options);

}  // namespace demo
