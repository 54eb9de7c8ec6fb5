// The loop normalisation behind the Python method `normalize`: fixed sequences of passes and pipelines
// that rewrite a finished program in place.
//
// Without fusion, loop nests are made perfect and reordered for small strides. With fusion, the nests are
// reordered for small strides, then neighbouring loops, blocks and tasklets are fused, with clean-ups in
// between. The two modes share only the stride minimisation.
//
// The call runs in a "normalize" statistics scope, closed however the call ends. An exception from a step
// passes on unchanged; the program keeps what the steps before it changed.
#pragma once

namespace krel {
class StructuredKREL;
}

namespace krel::passes::normalization {

void normalize(StructuredKREL& krel, bool enable_fusion);

}  // namespace krel::passes::normalization
