/*
 * Decides whether a Python view still shows a live piece of its program before its raw pointer is
 * followed. A ViewRecord keeps the address together with an id, a kind and the revision at which
 * it was last confirmed. Once the revision has moved on, it asks the shared ProgramWatch, which
 * finds elements by id in an index rebuilt on demand from the tree. The watch also carries a claim
 * flag, and validity checks throw while a call holds it.
 */
#include "krel/python/program_watch.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/traced_exception.h"

namespace krel::python {

namespace scf = structured_control_flow;

// Only the address is kept, so close() must run before the program is destroyed.
ProgramWatch::ProgramWatch(const StructuredKREL& krel) : krel_(&krel) {}

void ProgramWatch::close() {
    krel_ = nullptr;
    // The entries are addresses inside the program, so they go together with the pointer to it.
    index_.clear();
    indexed_ = false;
    note_change();
}

// Walks the tree at most once per revision: several lookups at revision 5 share one index, and the
// first at revision 6 builds a new one. Returns null for a closed watch or an unknown id.
const Element* ProgramWatch::find(std::uint64_t element_id) {
    if (krel_ == nullptr) {
        return nullptr;
    }
    const std::uint64_t now = revision();
    if (!indexed_ || indexed_at_ != now) {
        rebuild_index();
        // Stamped only after the rebuild has succeeded: if the walk throws, the next lookup starts
        // again instead of using a partial index.
        indexed_at_ = now;
        indexed_ = true;
    }
    const auto found = index_.find(element_id);
    return found == index_.end() ? nullptr : found->second;
}

// Test and set are one atomic step, so of two competing threads exactly one gets true. The claim
// does not nest: a second one from the holding thread gets false too.
bool ProgramWatch::claim(const std::string& name) {
    bool expected = false;
    if (!in_use_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return false;
    }
    claimed_by_ = name;
    return true;
}

void ProgramWatch::release_claim() {
    // The store is unconditional, so only a caller whose claim() returned true may release. It
    // pairs with the acquire in claim(), which lets the next holder see this one's writes.
    in_use_.store(false, std::memory_order_release);
}

void ProgramWatch::refuse_while_in_use() const {
    if (in_use()) {
        throw Traced<std::runtime_error>(in_use_message(claimed_by_));
    }
}

std::string ProgramWatch::in_use_message(const std::string& name) {
    return "StructuredKREL '" + name +
           "' is in use by a call running in another thread; use one program from one thread at a time";
}

// Every element the tree owns: control-flow nodes, then the nodes and memlets of each block's graph.
void ProgramWatch::rebuild_index() {
    index_.clear();
    // An explicit stack replaces recursion, so deep nesting costs heap memory rather than call
    // stack.
    std::vector<const scf::ControlFlowNode*> pending{&krel_->root()};
    while (!pending.empty()) {
        const scf::ControlFlowNode* node = pending.back();
        pending.pop_back();
        index_.emplace(node->element_id(), node);
        switch (node->element_type()) {
        case ElementType_Sequence: {
            const auto& sequence = static_cast<const scf::Sequence&>(*node);
            for (std::size_t index = 0; index < sequence.size(); ++index) {
                pending.push_back(&sequence.at(index));
            }
            break;
        }
        case ElementType_IfElse: {
            const auto& if_else = static_cast<const scf::IfElse&>(*node);
            for (std::size_t index = 0; index < if_else.size(); ++index) {
                // Each branch is a pair, and only its first half is a control-flow node to visit.
                pending.push_back(&if_else.at(index).first);
            }
            break;
        }
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce:
            pending.push_back(&static_cast<const scf::StructuredLoop&>(*node).root());
            break;
        case ElementType_While:
            pending.push_back(&static_cast<const scf::While&>(*node).root());
            break;
        case ElementType_Block: {
            const data_flow::DataFlowGraph& graph = static_cast<const scf::Block&>(*node).dataflow();
            for (const data_flow::DataFlowNode& data_node : graph.nodes()) {
                index_.emplace(data_node.element_id(), &data_node);
            }
            for (const data_flow::Memlet& memlet : graph.edges()) {
                index_.emplace(memlet.element_id(), &memlet);
            }
            break;
        }
        // The remaining kinds have no children to visit and were indexed above. A new kind with
        // children needs its own case, or views of those children would count as stale.
        default:
            break;
        }
    }
}

const char* view_class_name(ElementType kind) {
    switch (kind) {
    case ElementType_AccessNode:
        return "AccessNode";
    case ElementType_ConstantNode:
        return "ConstantNode";
    case ElementType_Tasklet:
        return "Tasklet";
    case ElementType_LibraryNode:
        return "LibraryNode";
    case ElementType_Memlet:
        return "Memlet";
    case ElementType_Return:
        return "Return";
    case ElementType_Block:
        return "Block";
    case ElementType_Sequence:
        return "Sequence";
    case ElementType_AssignmentBlock:
        return "AssignmentBlock";
    case ElementType_IfElse:
        return "IfElse";
    case ElementType_While:
        return "While";
    case ElementType_Continue:
        return "Continue";
    case ElementType_Break:
        return "Break";
    case ElementType_For:
        return "For";
    case ElementType_Map:
        return "Map";
    case ElementType_Reduce:
        return "Reduce";
    default:
        return "Element";
    }
}

// The revision is read through the member watch_, as the parameter has been moved from by then;
// watch_ must therefore stay declared before checked_at_.
ViewRecord::ViewRecord(std::shared_ptr<ProgramWatch> watch, const Element& element, const char* part)
    : watch_(std::move(watch)), element_(&element), element_id_(element.element_id()),
      kind_(element.element_type()), part_(part), checked_at_(watch_ ? watch_->revision() : 0) {}

// A type has no element id, so it is identified by its container's name; an empty name stands for
// the return type.
ViewRecord ViewRecord::function_type(std::shared_ptr<ProgramWatch> watch, const types::IType& type,
                                     const std::string& container) {
    ViewRecord record;
    record.checked_at_ = watch ? watch->revision() : 0;
    record.watch_ = std::move(watch);
    record.function_type_ = &type;
    record.container_ = container;
    return record;
}

bool ViewRecord::still_the_function_type() const {
    const StructuredKREL& krel = *watch_->krel();
    if (container_.empty()) {
        return &krel.return_type() == function_type_;
    }
    // The null-pointer symbol has a type without being a container, so the lookup decides.
    try {
        return &krel.type(container_) == function_type_;
    } catch (const InvalidKRELException&) {
        return false;
    }
}

// A record checked at revision 5 is valid at once while the revision is 5. At 7 it is looked up
// again and, if confirmed, stamped 7; a failed check leaves the stamp alone.
bool ViewRecord::is_valid() const {
    if (!watch_ || !watch_->is_open()) {
        return false;
    }
    // Comes after the closed test, so a view of a closed program reports false instead of
    // throwing.
    watch_->refuse_while_in_use();
    const std::uint64_t now = watch_->revision();
    if (now == checked_at_) {
        return true;
    }
    if (function_type_ != nullptr) {
        if (!still_the_function_type()) {
            return false;
        }
        checked_at_ = now;
        return true;
    }
    // The index holds live elements only, so the kind is read from a live object; a converted loop that
    // kept its id and its address is another class and no longer what the view shows.
    const Element* found = watch_->find(element_id_);
    // A removed element is found as null, which differs from element_ and ends the test before
    // found is dereferenced.
    if (found != element_ || found->element_type() != kind_) {
        return false;
    }
    checked_at_ = now;
    return true;
}

// For records built from an element only, as function_type() sets no element_. The reference
// should not be kept across a change to the program.
const Element& ViewRecord::element() const {
    if (!is_valid()) {
        throw Traced<std::runtime_error>(stale_message());
    }
    return *element_;
}

// Uses stored fields only, since the element may be gone: "Map #12 is no longer part of its
// program", with "<part> of " in front when a part was given.
std::string ViewRecord::stale_message() const {
    if (function_type_ != nullptr) {
        return (container_.empty() ? std::string("Return type") : "Type of container '" + container_ + "'") +
               " is no longer part of its program";
    }
    std::string text = part_ != nullptr ? std::string(part_) + " of " : std::string();
    return text + view_class_name(kind_) + " #" + std::to_string(element_id_) +
           " is no longer part of its program";
}

}  // namespace krel::python
