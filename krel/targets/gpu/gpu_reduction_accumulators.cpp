/*
 * Works out from a reduction's IR what generated GPU code has to know about it, and throws where
 * the reduction has no form the merge can handle. No function keeps state: each reads the IR or
 * its arguments and returns a value or a piece of kernel source text. The element type read from
 * the accumulator decides the identity, the choice of atomic and the combine text, while the slot
 * is found separately by walking the body. The dispatcher argument changes message wording and
 * whether a scalar accumulator is accepted, never the generated text.
 */
#include "krel/targets/gpu/gpu_reduction_accumulators.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/type.h"
#include "krel/passes/primitive_width.h"

namespace krel::gpu {

namespace scf = structured_control_flow;

namespace {

std::string prefix(ReductionDispatcher dispatcher) {
    return std::string(reduction_dispatcher_name(dispatcher)) + ": ";
}

// Relies on the enumeration listing the floating types in one unbroken run from Half to PPC_FP128.
// A type inserted inside that run counts as floating here, and one added outside it as an integer.
bool is_floating(types::PrimitiveType element) {
    return element >= types::PrimitiveType::Half && element <= types::PrimitiveType::PPC_FP128;
}

// Matches by container name, so two access nodes of the same container both count. Nodes of any
// other kind give false, which is why callers test both ends of a memlet.
bool touches(const data_flow::DataFlowNode& node, const std::string& container) {
    const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node);
    return access != nullptr && access->data() == container;
}

}  // namespace

// The body itself comes first. For a body of block A, a loop holding block B, and block C, the
// order is body, A, loop, C, the loop's root, B. The pointers refer into the IR and own nothing. A
// node type that holds children but has no case below is listed without them, so symbols and
// accesses inside it would escape the checks built on this walk.
std::vector<const scf::ControlFlowNode*> nodes_within(const scf::Sequence& body) {
    std::vector<const scf::ControlFlowNode*> found;
    std::deque<const scf::ControlFlowNode*> pending{&body};
    while (!pending.empty()) {
        const scf::ControlFlowNode* node = pending.front();
        pending.pop_front();
        found.push_back(node);
        if (const auto* sequence = dynamic_cast<const scf::Sequence*>(node)) {
            for (std::size_t k = 0; k < sequence->size(); ++k) {
                pending.push_back(&sequence->at(k));
            }
        } else if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(node)) {
            pending.push_back(&loop->root());
        } else if (const auto* branch = dynamic_cast<const scf::IfElse*>(node)) {
            for (std::size_t k = 0; k < branch->size(); ++k) {
                pending.push_back(&branch->at(k).first);
            }
        } else if (const auto* loop = dynamic_cast<const scf::While*>(node)) {
            pending.push_back(&loop->root());
        }
    }
    return found;
}

// A symbol set in two places appears twice, each time with its own setter. The reduction's own
// variable is not added on its account, since the walk starts at the body below it.
std::vector<InnerSymbol> symbols_set_inside(const scf::Sequence& body) {
    std::vector<InnerSymbol> found;
    for (const scf::ControlFlowNode* node : nodes_within(body)) {
        if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(node)) {
            found.push_back({loop->indvar(), "loop #" + std::to_string(loop->element_id())});
        } else if (const auto* assignments = dynamic_cast<const scf::AssignmentBlock*>(node)) {
            for (const auto& [symbol, value] : assignments->assignments()) {
                found.push_back({symbol, "assignment #" + std::to_string(assignments->element_id())});
            }
        }
    }
    return found;
}

const char* reduction_dispatcher_name(ReductionDispatcher dispatcher) {
    return dispatcher == ReductionDispatcher::Kernel ? "GPUReduceDispatcher" : "GPUOffloadReduceDispatcher";
}

// The scalar case has to come before the pointer test, which would otherwise refuse a scalar for
// both dispatchers.
types::PrimitiveType accumulator_element_type(const Function& function, const std::string& container,
                                              ReductionDispatcher dispatcher) {
    const types::IType& type = function.type(container);
    const std::string message = prefix(dispatcher) + "reduction accumulator '" + container + "' ";
    if (type.type_id() == types::TypeID::Scalar && dispatcher == ReductionDispatcher::Offload) {
        return type.primitive_type();
    }
    if (type.type_id() != types::TypeID::Pointer) {
        throw InvalidKRELException(message + (dispatcher == ReductionDispatcher::Kernel
                                                  ? "must be a device-resident pointer (offload it before "
                                                    "scheduling)"
                                                  : "must be a device pointer or scalar"));
    }
    const auto& pointer = static_cast<const types::Pointer&>(type);
    // Asked before the pointee is read, because a pointer may carry no pointee type at all.
    if (!pointer.has_pointee_type()) {
        throw InvalidKRELException(message + "has no pointee type");
    }
    if (pointer.pointee_type().type_id() != types::TypeID::Scalar) {
        throw InvalidKRELException(message + "must point to a scalar");
    }
    return pointer.pointee_type().primitive_type();
}

// Runs in two passes: the first finds the slot in blocks reached through sequences and structured
// loops, the second compares the accesses everywhere else with it. Memlets whose subset has no
// index or several are skipped in both, so they neither supply the slot nor contradict it.
symbolic::Expression accumulator_index(const scf::Reduce& reduce, const std::string& container,
                                       ReductionDispatcher dispatcher) {
    const scf::Sequence& body = reduce.root();
    const symbolic::Symbol& indvar = reduce.indvar();
    const std::string message = prefix(dispatcher) + "accumulator '" + container + "' ";
    std::optional<symbolic::Expression> index;
    std::deque<const scf::ControlFlowNode*> pending{&body};
    while (!pending.empty()) {
        const scf::ControlFlowNode* node = pending.front();
        pending.pop_front();
        if (const auto* block = dynamic_cast<const scf::Block*>(node)) {
            for (const data_flow::Memlet& memlet : block->dataflow().edges()) {
                if (memlet.subset().size() != 1 ||
                    !(touches(memlet.src(), container) || touches(memlet.dst(), container))) {
                    continue;
                }
                if (!index) {
                    index = memlet.subset().front();
                } else if (!symbolic::eq(*index, memlet.subset().front())) {
                    throw InvalidKRELException(message +
                                               "is accessed with inconsistent indices in the reduce body");
                }
            }
        } else if (const auto* sequence = dynamic_cast<const scf::Sequence*>(node)) {
            for (std::size_t k = 0; k < sequence->size(); ++k) {
                pending.push_back(&sequence->at(k));
            }
        } else if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(node)) {
            pending.push_back(&loop->root());
        }
    }
    // Also reached when the sole access lies under a branch or a while loop, since the first pass
    // does not enter those.
    if (!index) {
        throw InvalidKRELException(message + "is not accessed in the reduce body");
    }
    // A branch or a while loop does not give the slot, but reaches the same name: at another index it
    // would go through the partial's alias to memory that is no slot.
    for (const scf::ControlFlowNode* node : nodes_within(body)) {
        const auto* block = dynamic_cast<const scf::Block*>(node);
        if (block == nullptr) {
            continue;
        }
        for (const data_flow::Memlet& memlet : block->dataflow().edges()) {
            if (memlet.subset().size() == 1 &&
                (touches(memlet.src(), container) || touches(memlet.dst(), container)) &&
                !symbolic::eq(*index, memlet.subset().front())) {
                throw InvalidKRELException(message +
                                           "is accessed with inconsistent indices in the reduce body");
            }
        }
    }
    // With variable i, an index of i gives each iteration its own element, so one partial per
    // thread cannot stand for it. An index j set outside the reduction stays fixed and passes.
    if (symbolic::uses(*index, indvar)) {
        throw InvalidKRELException(message + "index depends on the reduction variable '" +
                                   indvar->get_name() +
                                   "'; this is a scatter, not a reduction into a single slot");
    }
    // Each thread's partial stands for the slot before the body runs and is merged into it after the last
    // iteration: a slot that moves within the body would take the sums of all its places in one.
    for (const InnerSymbol& inner : symbols_set_inside(body)) {
        // If an inner loop adds 5 to element 0 and 7 to element 1, a thread's single partial would
        // hold 12 and belong to neither element.
        if (symbolic::uses(*index, inner.symbol)) {
            throw InvalidKRELException(message + "of reduce #" + std::to_string(reduce.element_id()) +
                                       " is indexed by '" + inner.symbol->get_name() + "', which " +
                                       inner.setter +
                                       " inside the reduction sets: the slot moves within "
                                       "the body, so the reduction has no one slot to merge into");
        }
    }
    return *index;
}

// The result becomes part of a run-time function's name, so a changed spelling here would no
// longer match that function.
std::string reduction_operation_name(scf::ReductionOperation operation, ReductionDispatcher dispatcher) {
    switch (operation) {
    case scf::ReductionOperation_Add:
        return "add";
    case scf::ReductionOperation_Mul:
        return "mul";
    case scf::ReductionOperation_Min:
        return "min";
    case scf::ReductionOperation_Max:
        return "max";
    }
    throw InvalidKRELException(prefix(dispatcher) + "unknown reduction operation");
}

// The identity leaves the other operand unchanged, as in min(INT32_MAX, 7) = 7, so a thread's
// starting value adds nothing to the result. The width is looked up before the switch, so an
// invalid element type fails even for add and mul, which do not use it.
std::string reduction_identity(scf::ReductionOperation operation, types::PrimitiveType element,
                               ReductionDispatcher dispatcher) {
    const unsigned width = passes::primitive_bit_width(element);
    const bool floating = is_floating(element);
    const bool is_unsigned = passes::is_unsigned_integer(element);
    // Called only where a limit depends on the width, so a 16-bit add still gets "0" while a
    // 16-bit min throws.
    const auto by_width = [&](const char* thirty_two, const char* sixty_four) -> std::string {
        if (width == 32) {
            return thirty_two;
        }
        if (width == 64) {
            return sixty_four;
        }
        throw InvalidKRELException(prefix(dispatcher) + "unsupported integer width for min/max reduction");
    };
    switch (operation) {
    case scf::ReductionOperation_Add:
        return "0";
    case scf::ReductionOperation_Mul:
        return "1";
    case scf::ReductionOperation_Min:
        if (floating) {
            return "INFINITY";
        }
        // Signedness matters: an unsigned 32-bit min started at INT32_MAX would return 2147483647
        // even if every value were 3000000000.
        return is_unsigned ? by_width("UINT32_MAX", "UINT64_MAX") : by_width("INT32_MAX", "INT64_MAX");
    case scf::ReductionOperation_Max:
        if (floating) {
            return "-INFINITY";
        }
        return is_unsigned ? "0" : by_width("INT32_MIN", "INT64_MIN");
    }
    throw InvalidKRELException(prefix(dispatcher) + "unknown reduction operation");
}

// Answers for addition alone; mul, min and max need another merge whatever the type. A double
// gives true, a 16-bit float false, an unsigned 64-bit integer true and a signed one false.
bool has_native_atomic_add(types::PrimitiveType element) {
    const unsigned width = passes::primitive_bit_width(element);
    if (is_floating(element)) {
        return width == 32 || width == 64;
    }
    return width == 32 || (width == 64 && passes::is_unsigned_integer(element));
}

// The name is built even for types that atomicAdd handles; choosing between the two is left to the
// caller.
std::string reduction_combine_function(scf::ReductionOperation operation, types::PrimitiveType element,
                                       const std::string& element_spelling, ReductionDispatcher dispatcher) {
    const std::string name = reduction_operation_name(operation, dispatcher);
    const unsigned width = passes::primitive_bit_width(element);
    if (width != 32 && width != 64) {
        throw InvalidKRELException(
            prefix(dispatcher) +
            "only 32/64-bit reduction accumulators are supported in the atomics baseline");
    }
    // Blanks cannot stand in an identifier: "unsigned long long" with add ends in
    // "add_unsigned_long_long". Other characters pass through unchanged.
    std::string type = element_spelling;
    std::replace(type.begin(), type.end(), ' ', '_');
    return "__tavio_reduce_combine_" + name + "_" + type;
}

std::string reduction_apply(scf::ReductionOperation operation, types::PrimitiveType element,
                            const std::string& a, const std::string& b, ReductionDispatcher dispatcher) {
    if (operation == scf::ReductionOperation_Add || operation == scf::ReductionOperation_Mul) {
        // Each operand gets its own parentheses, so "x + 1" times "y" becomes "(x + 1) * (y)" and
        // not x + 1 * y. The whole has none, so a caller placing it in a larger expression must
        // add them.
        return "(" + a + ")" + (operation == scf::ReductionOperation_Add ? " + " : " * ") + "(" + b + ")";
    }
    const bool min = operation == scf::ReductionOperation_Min;
    if (!min && operation != scf::ReductionOperation_Max) {
        throw InvalidKRELException(prefix(dispatcher) + "unknown reduction operation");
    }
    // Integers stay out of this branch because fmin and fmax would convert them to floating point,
    // where large 64-bit values lose digits.
    if (is_floating(element)) {
        const std::string suffix = passes::primitive_bit_width(element) == 32 ? "f" : "";
        return std::string(min ? "fmin" : "fmax") + suffix + "(" + a + ", " + b + ")";
    }
    // The later operand where it is strictly better, as the combine function compares.
    const std::string& first = min ? b : a;
    const std::string& second = min ? a : b;
    // For min with a = 5 and b = 3 the test is 3 < 5 and gives b; for max with a = 3 and b = 5 it
    // is again 3 < 5 and gives b. Equal values keep a. Each operand's text appears twice, so an
    // operand with a side effect could run it twice.
    return "((" + first + ") < (" + second + ") ? (" + b + ") : (" + a + "))";
}

}  // namespace krel::gpu
