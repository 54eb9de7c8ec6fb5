// The accesses a run of the reference interpreter makes, in the order it makes them: for every block
// entered the memlets it runs, node by node in the order of its graph, with their subsets evaluated and
// reads, writes, re-pointings and views told apart; the symbol reads and writes of assignments, loop
// headers, case conditions, returns and library nodes; and for each access the iterations of the
// enclosing counted loops it belongs to. Tests replay the trace to find which write every read observed.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/testing/structured_interpreter.h"

namespace krel::testing {

struct TracedAccess {
    enum Kind { Read, Write, Move, View };
    enum Header { None, Init, Condition, Update };

    Kind kind;
    std::string container;
    // The access node, memlet, library node, assignment block, loop, branch or return that makes it.
    const Element* element;
    Header header = None;
    // The evaluated indices; empty for the whole container (a scalar, a symbol, a pointer itself).
    std::vector<mpz_class> subset;
    // The counted loops whose current iteration the access belongs to, outermost first, each with the
    // serial number of that iteration (an index into AccessTracer::iteration_starts). A loop's update
    // belongs to the iteration it ends; its init, conditions and induction-variable writes to none.
    std::vector<std::pair<const structured_control_flow::StructuredLoop*, std::size_t>> iterations;
};

class AccessTracer : public InterpreterObserver {
public:
    std::vector<TracedAccess> accesses;
    // Per iteration serial: the number of accesses made before the iteration started.
    std::vector<std::size_t> iteration_starts;

    void enter(const structured_control_flow::ControlFlowNode& node,
               const symcore::SymbolValues& values) override {
        namespace scf = structured_control_flow;
        switch (node.element_type()) {
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce:
            frames_.push_back({static_cast<const scf::StructuredLoop*>(&node), 0, false});
            return;
        case ElementType_Sequence:
            if (!frames_.empty() && &frames_.back().loop->root() == &node) {
                frames_.back().serial = iteration_starts.size();
                frames_.back().active = true;
                iteration_starts.push_back(accesses.size());
            }
            return;
        case ElementType_Block:
            trace_block(static_cast<const scf::Block&>(node), values);
            return;
        case ElementType_AssignmentBlock: {
            const auto& block = static_cast<const scf::AssignmentBlock&>(node);
            for (const auto& [symbol, expression] : block.assignments()) {
                symbol_reads(expression, &block, TracedAccess::None);
            }
            for (const auto& [symbol, expression] : block.assignments()) {
                add(TracedAccess::Write, symbol->get_name(), &block, TracedAccess::None, {});
            }
            return;
        }
        case ElementType_Return: {
            const auto& ret = static_cast<const scf::Return&>(node);
            if (ret.is_data() && !ret.data().empty()) {
                add(TracedAccess::Read, ret.data(), &ret, TracedAccess::None, {});
            }
            return;
        }
        default:
            return;
        }
    }

    void leave(const structured_control_flow::ControlFlowNode& node, const symcore::SymbolValues&) override {
        if (frames_.empty()) {
            return;
        }
        if (&frames_.back().loop->root() == &node) {
            frames_.back().active = false;
        } else if (frames_.back().loop == &node) {
            frames_.pop_back();
        }
    }

    void loop_init(const structured_control_flow::StructuredLoop& loop,
                   const symcore::SymbolValues&) override {
        symbol_reads(loop.init(), &loop, TracedAccess::Init);
        add(TracedAccess::Write, loop.indvar()->get_name(), &loop, TracedAccess::Init, {});
    }
    void loop_condition(const structured_control_flow::StructuredLoop& loop,
                        const symcore::SymbolValues&) override {
        symbol_reads(loop.condition(), &loop, TracedAccess::Condition);
    }
    void loop_update(const structured_control_flow::StructuredLoop& loop,
                     const symcore::SymbolValues&) override {
        frames_.back().active = true;
        symbol_reads(loop.update(), &loop, TracedAccess::Update);
        frames_.back().active = false;
        add(TracedAccess::Write, loop.indvar()->get_name(), &loop, TracedAccess::Update, {});
    }
    void branch_condition(const structured_control_flow::IfElse& if_else, std::size_t index,
                          const symcore::SymbolValues&) override {
        symbol_reads(if_else.at(index).second, &if_else, TracedAccess::None);
    }

private:
    struct Frame {
        const structured_control_flow::StructuredLoop* loop;
        std::size_t serial;
        bool active;
    };

    void add(TracedAccess::Kind kind, const std::string& container, const Element* element,
             TracedAccess::Header header, std::vector<mpz_class> subset) {
        TracedAccess access{kind, container, element, header, std::move(subset), {}};
        for (const Frame& frame : frames_) {
            if (frame.active) {
                access.iterations.emplace_back(frame.loop, frame.serial);
            }
        }
        accesses.push_back(std::move(access));
    }

    // Each symbol once, the null pointer left out as the users analysis leaves it out of assignments.
    void symbol_reads(const symbolic::Expression& e, const Element* element, TracedAccess::Header header) {
        for (const symbolic::Symbol& atom : symbolic::atoms(e)) {
            if (!symbolic::is_nullptr(atom) || element->element_type() != ElementType_AssignmentBlock) {
                add(TracedAccess::Read, atom->get_name(), element, header, {});
            }
        }
    }

    static std::vector<mpz_class> evaluate(const data_flow::Memlet& memlet,
                                           const symcore::SymbolValues& values) {
        std::vector<mpz_class> indices;
        for (const symbolic::Expression& index : memlet.subset()) {
            indices.push_back(StructuredInterpreter::value(*index, values));
        }
        return indices;
    }

    void trace_block(const structured_control_flow::Block& block, const symcore::SymbolValues& values) {
        const data_flow::DataFlowGraph& graph = block.dataflow();
        const std::string null_name = symbolic::__nullptr__()->get_name();
        for (const data_flow::DataFlowNode* node : graph.topological_sort()) {
            if (node->element_type() == ElementType_ConstantNode) {
                continue;
            }
            if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(node);
                access != nullptr && access->data() != null_name) {
                bool moved = false;
                for (const data_flow::Memlet& memlet : graph.in_edges(*access)) {
                    moved = moved || memlet.type() == data_flow::MemletType::Reference ||
                            memlet.type() == data_flow::MemletType::Dereference_Src;
                }
                for (const data_flow::Memlet& memlet : graph.in_edges(*access)) {
                    if (moved) {
                        add(TracedAccess::Move, access->data(), access, TracedAccess::None, {});
                        break;
                    }
                    add(TracedAccess::Write, access->data(), access, TracedAccess::None,
                        evaluate(memlet, values));
                }
                bool viewed = false;
                for (const data_flow::Memlet& memlet : graph.out_edges(*access)) {
                    viewed = viewed || memlet.type() == data_flow::MemletType::Reference ||
                             memlet.type() == data_flow::MemletType::Dereference_Dst;
                }
                for (const data_flow::Memlet& memlet : graph.out_edges(*access)) {
                    if (viewed) {
                        add(TracedAccess::View, access->data(), access, TracedAccess::None, {});
                        break;
                    }
                    add(TracedAccess::Read, access->data(), access, TracedAccess::None,
                        evaluate(memlet, values));
                }
            } else if (const auto* library = dynamic_cast<const data_flow::LibraryNode*>(node)) {
                for (const symbolic::Symbol& symbol : library->symbols()) {
                    add(TracedAccess::Read, symbol->get_name(), library, TracedAccess::None, {});
                }
            }
            for (const data_flow::Memlet& memlet : graph.out_edges(*node)) {
                std::set<std::string> names;
                for (const symbolic::Expression& index : memlet.subset()) {
                    for (const symbolic::Symbol& atom : symbolic::atoms(index)) {
                        names.insert(atom->get_name());
                    }
                }
                for (const std::string& name : names) {
                    add(TracedAccess::Read, name, &memlet, TracedAccess::None, {});
                }
            }
        }
    }

    std::vector<Frame> frames_;
};

}  // namespace krel::testing
