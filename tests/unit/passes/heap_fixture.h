// A function with heap buffers to own, scalars to leave dead, and a one-line picture of what its blocks
// hold: the containers of their access nodes, the codes of their library nodes and "*" per tasklet, so a
// test states what a pass must leave as text. Also a library node whose use of the pointer it is given
// (captured or not, read, written) and whose readiness to give up its input are chosen by the test.
#pragma once

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"
#include "tree_shape.h"

namespace krel::testing::heap {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using builder::StructuredKRELBuilder;
using data_flow::TaskletCode;

inline const types::Scalar kIndex(types::PrimitiveType::Int64);
inline const types::Scalar kReal(types::PrimitiveType::Double);
inline const types::Pointer kRealPointer(kReal);

// How a PointerUser treats the pointer at its input "_ptr".
struct PointerUse {
    bool no_capture;
    // A reader may also write; a node that does not read only writes.
    bool reads;
    // What the node answers when the pointer's memlet is to go.
    data_flow::EdgeRemovalVerdict in_edge = data_flow::keep_edge;
};

class PointerUser : public data_flow::LibraryNode {
public:
    PointerUser(std::size_t id, const DebugInfo& info, graph::Vertex vertex, data_flow::DataFlowGraph& graph,
                PointerUse use)
        : LibraryNode(id, info, vertex, graph, StringEnum("PointerUser"), {}, {"_ptr"}, true, StringEnum("")),
          use_(use) {}

    void replace(symbolic::Expression, symbolic::Expression) override {}
    using Element::replace;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override {
        return std::make_unique<PointerUser>(id, debug_info(), vertex, graph, use_);
    }
    symbolic::SymbolSet symbols() const override { return {}; }
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override {
        if (input_index != 0) {
            return {};
        }
        const sym::Expression size = sym::integer(8);
        return use_.reads ? data_flow::PointerAccessMeta::create_read_only(size, use_.no_capture)
                          : data_flow::PointerAccessMeta::create_full_write_only(size, use_.no_capture);
    }
    using LibraryNode::pointer_access_type;
    data_flow::EdgeRemovalVerdict can_remove_in_edge(const data_flow::DataFlowGraph&,
                                                     const data_flow::Memlet*) const override {
        return use_.in_edge;
    }

private:
    PointerUse use_;
};

// f(n: Int64, x: double*, a: double*) with the transient pointers p and q, the doubles t and u and the
// integers s and w.
struct HeapFunction {
    StructuredKRELBuilder builder{"f", FunctionType_CPU};
    analysis::AnalysisManager manager{builder.subject()};
    scf::Sequence& root = builder.subject().root();

    HeapFunction() {
        builder.add_container("n", kIndex, true);
        builder.add_container("x", kRealPointer, true);
        builder.add_container("a", kRealPointer, true);
        for (const char* name : {"p", "q"}) {
            builder.add_container(name, kRealPointer);
        }
        for (const char* name : {"t", "u"}) {
            builder.add_container(name, kReal);
        }
        for (const char* name : {"s", "w"}) {
            builder.add_container(name, kIndex);
        }
    }

    scf::Block& malloc_block(scf::Sequence& parent, const std::string& pointer) {
        return stdlib::add_malloc_block(builder, parent, pointer, sym::integer(64), kRealPointer, DebugInfo())
            .second;
    }
    scf::Block& free_block(scf::Sequence& parent, const std::string& pointer) {
        return stdlib::add_free_block(builder, parent, pointer, kRealPointer, DebugInfo()).second;
    }
    // pointer[0] = x[1]
    scf::Block& write_into(scf::Sequence& parent, const std::string& pointer) {
        return add_computation(builder, parent, TaskletCode::assign, pointer, "0", {{"x", "1"}});
    }
    // x[0] = pointer[0]
    scf::Block& read_from(scf::Sequence& parent, const std::string& pointer) {
        return add_computation(builder, parent, TaskletCode::assign, "x", "0", {{pointer, "0"}});
    }
    scf::Block& pointer_user(scf::Sequence& parent, const std::string& pointer, PointerUse use) {
        scf::Block& block = builder.add_block(parent);
        auto& node = builder.add_library_node<PointerUser>(block, DebugInfo(), use);
        builder.add_memlet(block, builder.add_access(block, pointer), "void", node, "_ptr", {}, kRealPointer);
        return block;
    }

    // The tree with the contents of its blocks, then " | " and the transient containers left.
    std::string picture() const;
};

inline std::string block_contents(const scf::Block& block) {
    std::multiset<std::string> items;
    for (const auto& node : block.dataflow().nodes()) {
        if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node)) {
            items.insert(access->data());
        } else if (const auto* library = dynamic_cast<const data_flow::LibraryNode*>(&node)) {
            items.insert(library->code().value());
        } else {
            items.insert("*");
        }
    }
    std::string text = "{";
    for (auto it = items.begin(); it != items.end(); ++it) {
        text += (it == items.begin() ? "" : ",") + *it;
    }
    return text + "}";
}

inline std::string tree_picture(const scf::ControlFlowNode& node) {
    switch (node.element_type()) {
    case ElementType_Block:
        return block_contents(static_cast<const scf::Block&>(node));
    case ElementType_Sequence: {
        const auto& sequence = static_cast<const scf::Sequence&>(node);
        std::string text = "(";
        for (std::size_t k = 0; k < sequence.size(); ++k) {
            text += (k ? " " : "") + tree_picture(sequence.at(k));
        }
        return text + ")";
    }
    case ElementType_IfElse: {
        const auto& branches = static_cast<const scf::IfElse&>(node);
        std::string text = "if";
        for (std::size_t k = 0; k < branches.size(); ++k) {
            text += tree_picture(branches.at(k).first);
        }
        return text;
    }
    case ElementType_For:
    case ElementType_Map: {
        const auto& loop = static_cast<const scf::StructuredLoop&>(node);
        return "for " + loop.indvar()->get_name() + tree_picture(loop.root());
    }
    default:
        return tree_shape(node);
    }
}

inline std::string HeapFunction::picture() const {
    const StructuredKREL& function = builder.subject();
    std::vector<std::string> transients;
    for (const auto& [name, type] : function.containers()) {
        if (function.is_transient(name)) {
            transients.push_back(name);
        }
    }
    std::sort(transients.begin(), transients.end());
    std::string text = tree_picture(function.root()) + " |";
    for (const std::string& name : transients) {
        text += " " + name;
    }
    return text;
}

}  // namespace krel::testing::heap
