// Data-flow statements for the dependency tests, built through the builder: one element copied from a
// container into another through an assign tasklet, a pointer made to point into a container, and the
// one-line names of uses ("W A@access_node#12", "R i@for#3[update]") that failures and tables print.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "krel/analysis/users.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/testing/access_trace.h"
#include "tests/unit/analysis/analysis_fixture.h"

namespace analysis_test {

namespace df = krel::data_flow;
using krel::analysis::ForUser;
using krel::analysis::Use;
using krel::analysis::User;

inline const types::Scalar& float64() {
    static const types::Scalar type(types::PrimitiveType::Double);
    return type;
}

inline std::vector<sym::Expression> indices(const std::vector<std::string>& texts) {
    std::vector<sym::Expression> result;
    for (const std::string& t : texts) {
        result.push_back(e(t));
    }
    return result;
}

// dst[dst_index] = src[src_index] in the block; the source node is `from` when given (so that a node
// both written and read can be built). Returns the destination node.
inline df::AccessNode& copy(Program& p, scf::Block& block, const std::string& dst,
                            const std::vector<std::string>& dst_index, const std::string& src,
                            const std::vector<std::string>& src_index, df::AccessNode* from = nullptr) {
    df::AccessNode& source = from != nullptr ? *from : p.builder.add_access(block, src);
    df::Tasklet& tasklet = p.builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"});
    df::AccessNode& target = p.builder.add_access(block, dst);
    p.builder.add_computational_memlet(block, source, tasklet, "_in", indices(src_index));
    p.builder.add_computational_memlet(block, tasklet, "_out", target, indices(dst_index));
    return target;
}

// dst[dst_index] = src[src_index] in a new block at the end of the sequence.
inline scf::Block& copy_block(Program& p, scf::Sequence& parent, const std::string& dst,
                              const std::vector<std::string>& dst_index, const std::string& src,
                              const std::vector<std::string>& src_index) {
    scf::Block& block = p.builder.add_block(parent);
    copy(p, block, dst, dst_index, src, src_index);
    return block;
}

// pointer = &target[index] in the block.
inline void point(Program& p, scf::Block& block, const std::string& pointer, const std::string& target,
                  const std::vector<std::string>& index) {
    p.builder.add_reference_memlet(block, p.builder.add_access(block, target),
                                   p.builder.add_access(block, pointer), indices(index),
                                   types::Pointer(float64()));
}

// A library node whose only content is the symbols it reads.
class SymbolReader : public df::LibraryNode {
public:
    SymbolReader(std::size_t id, const krel::DebugInfo& info, krel::graph::Vertex vertex,
                 df::DataFlowGraph& graph, sym::SymbolSet symbols)
        : LibraryNode(id, info, vertex, graph, krel::StringEnum("SymbolReader"), {}, {}, true,
                      krel::StringEnum("")),
          symbols_(std::move(symbols)) {}

    void replace(sym::Expression, sym::Expression) override {}
    using Element::replace;
    std::unique_ptr<df::DataFlowNode> clone(std::size_t id, krel::graph::Vertex vertex,
                                            df::DataFlowGraph& graph) const override {
        return std::make_unique<SymbolReader>(id, debug_info(), vertex, graph, symbols_);
    }
    sym::SymbolSet symbols() const override { return symbols_; }

private:
    sym::SymbolSet symbols_;
};

// The user that made a traced access.
inline User* user_of(const krel::analysis::Users& users, const krel::testing::TracedAccess& access) {
    using krel::testing::TracedAccess;
    static const Use uses[] = {Use::READ, Use::WRITE, Use::MOVE, Use::VIEW};
    return users.get_user(access.container, const_cast<krel::Element*>(access.element), uses[access.kind],
                          access.header == TracedAccess::Init, access.header == TracedAccess::Condition,
                          access.header == TracedAccess::Update);
}

// The counted loops below the node, in pre-order.
inline void collect_loops(scf::ControlFlowNode& node, std::vector<scf::StructuredLoop*>& loops) {

    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t i = 0; i < sequence->size(); ++i) {
            collect_loops(sequence->at(i), loops);
        }
    } else if (auto* if_else = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t i = 0; i < if_else->size(); ++i) {
            collect_loops(if_else->at(i).first, loops);
        }
    } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        loops.push_back(loop);
        collect_loops(loop->root(), loops);
    } else if (auto* while_loop = dynamic_cast<scf::While*>(&node)) {
        collect_loops(while_loop->root(), loops);
    }
}

inline std::string describe(const User* user) {
    if (user == nullptr) {
        return "null";
    }
    static const char* const letters[] = {"-", "R", "W", "V", "M"};
    std::string text = std::string(letters[static_cast<int>(user->use())]) + " " + user->container() + "@";
    if (user->element() == nullptr) {
        return text + "undefined";
    }
    text += std::string(krel::element_type_to_string(user->element()->element_type())) + "#" +
            std::to_string(user->element()->element_id());
    if (const auto* header = dynamic_cast<const ForUser*>(user)) {
        text += header->is_init() ? "[init]" : header->is_condition() ? "[cond]" : "[update]";
    }
    return text;
}

template <class Users> std::vector<std::string> describe_all(const Users& users) {
    std::vector<std::string> result;
    for (const User* user : users) {
        result.push_back(describe(user));
    }
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace analysis_test
