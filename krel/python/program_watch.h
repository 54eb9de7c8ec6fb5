// What a Python view of an IR element consults before it reads the element. A view holds the address of
// an element that the program owns; passes, expansion, scheduling and transformations may destroy that
// element at any time, and an address alone cannot tell a live element from freed memory. So every view
// carries a ViewRecord (the element's id, kind and address) and shares a ProgramWatch with everything else
// that works on the same IR from Python (the program, the builder that made it, analysis managers).
//
// The watch counts changes: every pipeline stage (PyStructuredKREL::run_stage, the one frame in which
// native code changes a held program) and every other change that the Python layer makes in place (a new
// return type). A view whose watch shows no change since the view last checked reads its element at once;
// after a change it looks its id up in the watch's index of the IR (rebuilt once per change, on first
// demand) and reads the element only when the index still has that very object under that id. When the
// IR is gone (its owner destroyed it), every view raises.
//
// Nothing here needs an interpreter, so the unit tests of the bindings exercise it under the sanitizers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "krel/ir/element.h"
#include "krel/ir/structured/structured_krel.h"

namespace krel::python {

class ProgramWatch {
public:
    explicit ProgramWatch(const StructuredKREL& krel);
    ProgramWatch(const ProgramWatch&) = delete;
    ProgramWatch& operator=(const ProgramWatch&) = delete;

    // The IR's owner calls this when it destroys the IR: from then on nothing is found.
    void close();
    bool is_open() const { return krel_ != nullptr; }
    // Null once closed.
    const StructuredKREL* krel() const { return krel_; }

    // Counts a change made to the IR in place (a pipeline stage, a transformation). A released call
    // counts while readers of other threads may still look (and then refuse): the count is atomic.
    void note_change() { revision_.fetch_add(1, std::memory_order_relaxed); }
    // The number of changes so far.
    std::uint64_t revision() const { return revision_.load(std::memory_order_relaxed); }

    // The element of the IR with that id, null when there is none or the IR is gone.
    const Element* find(std::uint64_t element_id);

    // A call that works on the IR without the interpreter lock claims it first: false when another
    // call holds it. `name` is the program's, kept for the refusals. Claims and releases are made with
    // the interpreter lock held, so a reader that holds it sees a claim that is still running.
    bool claim(const std::string& name);
    void release_claim();
    bool in_use() const { return in_use_.load(std::memory_order_acquire); }
    // Traced<std::runtime_error> naming the program while a claim holds it: nothing may read or change
    // an IR that another thread is working on.
    void refuse_while_in_use() const;
    // The message of that refusal.
    static std::string in_use_message(const std::string& name);

private:
    void rebuild_index();

    const StructuredKREL* krel_;
    std::atomic<std::uint64_t> revision_{0};
    // The revision the index describes; the index is empty and stale before its first use.
    std::uint64_t indexed_at_ = 0;
    bool indexed_ = false;
    std::unordered_map<std::uint64_t, const Element*> index_;
    std::atomic<bool> in_use_{false};
    std::string claimed_by_;
};

// "Sequence", "Map", "AccessNode", "Memlet", ...: the Python class that shows an element of this kind.
const char* view_class_name(ElementType kind);

// The identity of one viewed element, checked on every use of its view. A view of a part of an element
// (a block's data-flow graph) records the element that owns the part and the part's class name.
class ViewRecord {
public:
    // Not tied to any program: is_valid is false.
    ViewRecord() = default;
    // The element must be part of the watch's IR now.
    ViewRecord(std::shared_ptr<ProgramWatch> watch, const Element& element, const char* part = nullptr);
    // A type the function itself owns: the type of the named container, or with an empty name the return
    // type. Passes replace and remove container types without destroying any element.
    static ViewRecord function_type(std::shared_ptr<ProgramWatch> watch, const types::IType& type,
                                    const std::string& container);

    bool is_tied() const { return watch_ != nullptr; }
    // The element is still part of its program. Reads no element unless the watch's index holds it.
    // Raises ProgramWatch::refuse_while_in_use's error while another thread works on the program.
    bool is_valid() const;
    bool is_function_type() const { return function_type_ != nullptr; }
    // The element; Traced<std::runtime_error> "<Kind> #<id> is no longer part of its program" when it
    // is not, or "DataFlowGraph of Block #3 ..." for a part.
    const Element& element() const;
    // The message that element() raises.
    std::string stale_message() const;

    const Element* address() const { return element_; }
    std::uint64_t element_id() const { return element_id_; }
    const std::shared_ptr<ProgramWatch>& watch() const { return watch_; }

private:
    bool still_the_function_type() const;

    std::shared_ptr<ProgramWatch> watch_;
    const Element* element_ = nullptr;
    std::uint64_t element_id_ = 0;
    ElementType kind_ = ElementType_Sequence;
    const char* part_ = nullptr;
    // For a type of the function: its address and its container's name ("" for the return type).
    const types::IType* function_type_ = nullptr;
    std::string container_;
    // The watch's revision at the last successful check.
    mutable std::uint64_t checked_at_ = 0;
};

}  // namespace krel::python
