// What the GPU reduce dispatchers ("CUDA"/"ROCM" kernel reductions and the "*_Offload" ones) know alike of
// a reduction: the element type of its accumulator, the one slot its body accumulates into, the identity
// a thread's partial starts from, and how a partial is merged into the slot (atomicAdd where the device has
// it, else the run-time library's combine function, rtl/include/tavio_rtl/tavio_device.h). Every failure is
// an InvalidKRELException whose message begins with the asking dispatcher's name.
#pragma once

#include <string>
#include <vector>

#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/symbolic/symbolic.h"

namespace krel {
class Function;
}

namespace krel::gpu {

// The dispatcher that asks: it names the messages, and an offloaded reduction may also accumulate into a
// scalar of its own, where a kernel reduction needs a device pointer.
enum class ReductionDispatcher {
    Kernel,   // "GPUReduceDispatcher"
    Offload,  // "GPUOffloadReduceDispatcher"
};

const char* reduction_dispatcher_name(ReductionDispatcher dispatcher);

// The pointee's primitive type of a pointer to a scalar (and, for Offload, a scalar's own). Messages
// "<name>: reduction accumulator '<c>' ..." + "must be a device-resident pointer (offload it before
// scheduling)" (Kernel, not a pointer), "must be a device pointer or scalar" (Offload, neither),
// "has no pointee type", "must point to a scalar". A name the function lacks fails in Function::type.
types::PrimitiveType accumulator_element_type(const Function& function, const std::string& container,
                                              ReductionDispatcher dispatcher);

// A symbol that takes its values inside a reduction's body: the variable of a loop there, or one that an
// assignment there sets. `setter` names the element that sets it ("loop #4", "assignment #7").
struct InnerSymbol {
    symbolic::Symbol symbol;
    std::string setter;
};

// The body and every node inside it, breadth first: a sequence's children in order, a loop's body, a
// branch's cases, a while loop's body.
std::vector<const structured_control_flow::ControlFlowNode*>
nodes_within(const structured_control_flow::Sequence& body);

// Every such symbol of the body, branches and while loops included, in the order of nodes_within.
std::vector<InnerSymbol> symbols_set_inside(const structured_control_flow::Sequence& body);

// The one index at which the body accesses the container. Breadth first from the body: a sequence's
// children in order, a loop's body; in a block every memlet from or to an access node of the container
// whose subset has exactly one index; branches, while loops and other nodes do not give it, but a
// one-index access there at another index counts as inconsistent. Messages
// "<name>: accumulator '<c>' is not accessed in the reduce body" (no such memlet), "... is accessed with
// inconsistent indices in the reduce body" (two that differ), "... index depends on the reduction
// variable '<i>'; this is a scatter, not a reduction into a single slot" (the index uses indvar), "...
// of reduce #<r> is indexed by '<v>', which loop #<l> inside the reduction sets: ..." (or "assignment
// #<a>": the index uses a symbol that the body sets, in any branch or loop of it).
symbolic::Expression accumulator_index(const structured_control_flow::Reduce& reduce,
                                       const std::string& container, ReductionDispatcher dispatcher);

// "add", "mul", "min", "max"; "<name>: unknown reduction operation" otherwise.
std::string reduction_operation_name(structured_control_flow::ReductionOperation operation,
                                     ReductionDispatcher dispatcher);

// The value a partial starts from, as generated code spells it: add "0", mul "1"; min "INFINITY" for
// floating types, "INT32_MAX"/"INT64_MAX" and "UINT32_MAX"/"UINT64_MAX" for 32- and 64-bit integers;
// max "-INFINITY", "INT32_MIN"/"INT64_MIN", and "0" for unsigned types of every width. Bool and Void count
// as signed. "<name>: unsupported integer width for min/max reduction" for another width,
// std::invalid_argument "Invalid primitive type" outside the enumeration, "<name>: unknown reduction
// operation" for an operation outside the four.
std::string reduction_identity(structured_control_flow::ReductionOperation operation,
                               types::PrimitiveType element, ReductionDispatcher dispatcher);

// atomicAdd takes the type on both devices: floating types of 32 and 64 bits, every 32-bit type, unsigned
// 64-bit integers (so not a signed 64-bit one). std::invalid_argument "Invalid primitive type" outside the
// enumeration.
bool has_native_atomic_add(types::PrimitiveType element);

// "__tavio_reduce_combine_" + operation name + "_" + the kernel's spelling of the element type with every
// blank as "_" ("__tavio_reduce_combine_add_long_long"): the merge the run-time library defines for 32- and
// 64-bit elements. "<name>: unknown reduction operation" first, then "<name>: only 32/64-bit reduction
// accumulators are supported in the atomics baseline" for another width.
std::string reduction_combine_function(structured_control_flow::ReductionOperation operation,
                                       types::PrimitiveType element, const std::string& element_spelling,
                                       ReductionDispatcher dispatcher);

// The operation on two values `a` and `b` as kernel code spells it, the way the combine function applies
// it: a + b and a * b; fmin/fmax (fminf/fmaxf for 32-bit floats), which skip a NaN operand as the merges
// do, for floating min and max; a comparison for integers. "<name>: unknown reduction operation" otherwise.
std::string reduction_apply(structured_control_flow::ReductionOperation operation,
                            types::PrimitiveType element, const std::string& a, const std::string& b,
                            ReductionDispatcher dispatcher);

}  // namespace krel::gpu
