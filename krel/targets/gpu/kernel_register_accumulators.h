// A sequential loop inside a GPU kernel that folds into one element of an array (the k loop of a matrix
// product, each thread accumulating one element of C: a sequential reduction after normalize, a For as
// built) keeps that element in a local of the thread: loaded once before the loop, written once after it,
// where the loop as written reads and writes the device array at every iteration. The order of the
// operations, and so every result (NaN and infinities included), is the program's own; only the memory
// traffic changes. Kernel arguments are __restrict__ already: no other name reaches the element.
//
// The body is left as it is: inside the loop the array's name points at the local, shifted by the slot's
// index, as the GPU reduce dispatchers alias their partials. A slot qualifies when the body reaches it, and
// nothing else of the container, through one index that neither the loop's variable nor anything the body
// sets changes; when every access of it is a tasklet's of an element of the container's own type;
// when a block straight in the loop's body touches it, so that a loop that runs at least once reads or
// writes it (a loop that runs no time loads and stores nothing); and when the body holds no break,
// continue or return and no statement of it has a guard or a line of the kernel's own. Any other loop
// prints as before.
#pragma once

#include <string>
#include <vector>

#include "krel/ir/types/primitive_type.h"
#include "krel/symbolic/symbolic.h"

namespace krel {
class Function;
namespace structured_control_flow {
class StructuredLoop;
}
}  // namespace krel

namespace krel::gpu {

struct RegisterAccumulator {
    std::string container;
    symbolic::Expression index;
    types::PrimitiveType element;
};

// The slots of the loop that a thread may keep in a local: of a sequential reduction, among its reductions
// in their order; of a For, among the containers its body writes, by name; none for any other loop (a map,
// a reduction of another schedule).
std::vector<RegisterAccumulator> register_accumulators(const Function& function,
                                                       const structured_control_flow::StructuredLoop& loop);

// Open while a kernel's body is written: its sequential reductions print with their slots in locals.
// Scopes belong to the thread that opened them and nest.
class RegisterAccumulation {
public:
    RegisterAccumulation();
    ~RegisterAccumulation();
    RegisterAccumulation(const RegisterAccumulation&) = delete;
    RegisterAccumulation& operator=(const RegisterAccumulation&) = delete;

    static bool open();

private:
    RegisterAccumulation* enclosing_;
};

// The sequence printer that writes them (first registration wins).
void register_kernel_register_accumulators();

}  // namespace krel::gpu
