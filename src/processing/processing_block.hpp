#pragma once

#include "processing/context.hpp"

namespace velk::processing {

// A stage of the per-frame chain: it reads its inputs from the context by key
// and puts its outputs back under other keys. Blocks never call each other.
class ProcessingBlock {
public:
    virtual ~ProcessingBlock() = default;
    virtual void operator()(Context& context) = 0;
};

}  // namespace velk::processing
