#include "krel/passes/constant_propagation.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/scalar.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace constant_propagation_detail {

// A literal a container is known to hold, with the container's primitive type.
struct Known {
    std::string literal;
    types::PrimitiveType primitive;
};
using Constants = std::unordered_map<std::string, Known>;
// Ordered, so that the edits of a run do not depend on hash order.
using Names = std::set<std::string>;

bool is_floating(types::PrimitiveType primitive) {
    return primitive >= types::PrimitiveType::Half && primitive <= types::PrimitiveType::PPC_FP128;
}

bool writes_container(const data_flow::Memlet& memlet) {
    return memlet.dst_conn() == "void" &&
           dynamic_cast<const data_flow::AccessNode*>(&memlet.dst()) != nullptr;
}

bool reads_container(const data_flow::Memlet& memlet) {
    return memlet.dst_conn() != "void" &&
           dynamic_cast<const data_flow::AccessNode*>(&memlet.src()) != nullptr;
}

class Propagation {
public:
    Propagation(builder::StructuredKRELBuilder& builder) : builder_(builder), function_(builder.subject()) {}

    bool run() {
        collect_references(function_.root());
        Constants constants;
        process(function_.root(), constants);
        return changed_;
    }

private:
    // Every container at an end of a memlet that is not computational: a pointer may change it unseen.
    void collect_references(scf::ControlFlowNode& node);
    // The containers the subtree may write, without editing it.
    void written_below(const scf::ControlFlowNode& node, Names& written) const;

    Names process(scf::ControlFlowNode& node, Constants& constants);
    Names process_block(scf::Block& block, Constants& constants);
    Names process_sequence(scf::Sequence& sequence, Constants& constants);
    Names process_body(scf::Sequence& body, Constants& constants);

    builder::StructuredKRELBuilder& builder_;
    StructuredKREL& function_;
    std::unordered_set<std::string> references_;
    bool changed_ = false;
};

void Propagation::collect_references(scf::ControlFlowNode& node) {
    if (auto* block = dynamic_cast<scf::Block*>(&node)) {
        for (const data_flow::Memlet& memlet : block->dataflow().edges()) {
            if (memlet.type() == data_flow::MemletType::Computational) {
                continue;
            }
            for (const data_flow::DataFlowNode* end : {&memlet.src(), &memlet.dst()}) {
                if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(end)) {
                    references_.insert(access->data());
                }
            }
        }
        return;
    }
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t i = 0; i < sequence->size(); ++i) {
            collect_references(sequence->at(i));
        }
    } else if (auto* if_else = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t i = 0; i < if_else->size(); ++i) {
            collect_references(if_else->at(i).first);
        }
    } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        collect_references(loop->root());
    } else if (auto* loop = dynamic_cast<scf::While*>(&node)) {
        collect_references(loop->root());
    }
}

void Propagation::written_below(const scf::ControlFlowNode& node, Names& written) const {
    if (const auto* block = dynamic_cast<const scf::Block*>(&node)) {
        for (const data_flow::Memlet& memlet : block->dataflow().edges()) {
            if (memlet.type() == data_flow::MemletType::Computational && writes_container(memlet)) {
                written.insert(static_cast<const data_flow::AccessNode&>(memlet.dst()).data());
            }
        }
    } else if (const auto* assignments = dynamic_cast<const scf::AssignmentBlock*>(&node)) {
        for (const auto& [symbol, value] : assignments->assignments()) {
            written.insert(symbol->get_name());
        }
    } else if (const auto* sequence = dynamic_cast<const scf::Sequence*>(&node)) {
        for (std::size_t i = 0; i < sequence->size(); ++i) {
            written_below(sequence->at(i), written);
        }
    } else if (const auto* if_else = dynamic_cast<const scf::IfElse*>(&node)) {
        for (std::size_t i = 0; i < if_else->size(); ++i) {
            written_below(if_else->at(i).first, written);
        }
    } else if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&node)) {
        written_below(loop->root(), written);
    } else if (const auto* loop = dynamic_cast<const scf::While*>(&node)) {
        written_below(loop->root(), written);
    }
}

Names Propagation::process(scf::ControlFlowNode& node, Constants& constants) {
    Names written;
    switch (node.element_type()) {
    case ElementType_Block:
        return process_block(static_cast<scf::Block&>(node), constants);
    case ElementType_AssignmentBlock:
        for (const auto& [symbol, value] : static_cast<scf::AssignmentBlock&>(node).assignments()) {
            written.insert(symbol->get_name());
            constants.erase(symbol->get_name());
        }
        return written;
    case ElementType_Sequence:
        return process_sequence(static_cast<scf::Sequence&>(node), constants);
    case ElementType_IfElse: {
        auto& if_else = static_cast<scf::IfElse&>(node);
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            Constants branch = constants;
            written.merge(process_sequence(if_else.at(i).first, branch));
        }
        break;
    }
    case ElementType_While:
        written = process_body(static_cast<scf::While&>(node).root(), constants);
        break;
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        written = process_body(static_cast<scf::StructuredLoop&>(node).root(), constants);
        break;
    case ElementType_Return:
    case ElementType_Break:
    case ElementType_Continue:
        return written;
    default:
        throw InvalidKRELException("ConstantPropagation: unrecognized structured control flow node type");
    }
    for (const std::string& name : written) {
        constants.erase(name);
    }
    return written;
}

Names Propagation::process_sequence(scf::Sequence& sequence, Constants& constants) {
    Names written;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        written.merge(process(sequence.at(i), constants));
    }
    return written;
}

// A later iteration reads what the body wrote in the iteration before, so the body starts only with the
// constants it does not write itself.
Names Propagation::process_body(scf::Sequence& body, Constants& constants) {
    Names below;
    written_below(body, below);
    Constants inside = constants;
    for (const std::string& name : below) {
        inside.erase(name);
    }
    return process_sequence(body, inside);
}

Names Propagation::process_block(scf::Block& block, Constants& constants) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    std::unordered_map<std::string, std::size_t> write_counts;
    for (const data_flow::Memlet& memlet : graph.edges()) {
        if (memlet.type() == data_flow::MemletType::Computational && writes_container(memlet)) {
            ++write_counts[static_cast<const data_flow::AccessNode&>(memlet.dst()).data()];
        }
    }

    // Reads take the constants that held when the block was entered; a container the block writes is
    // never replaced in it.
    std::vector<std::tuple<data_flow::Memlet*, Known>> reads;
    for (data_flow::Memlet& memlet : graph.edges()) {
        if (memlet.type() != data_flow::MemletType::Computational || !reads_container(memlet) ||
            !memlet.subset().empty()) {
            continue;
        }
        const auto& source = static_cast<const data_flow::AccessNode&>(memlet.src());
        if (source.is_constant() || references_.count(source.data()) > 0 ||
            write_counts.count(source.data()) > 0) {
            continue;
        }
        const auto known = constants.find(source.data());
        if (known != constants.end()) {
            reads.emplace_back(&memlet, known->second);
        }
    }
    // Element ids, not addresses, order the edits.
    std::sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) {
        return std::get<0>(a)->element_id() < std::get<0>(b)->element_id();
    });
    for (const auto& [memlet, known] : reads) {
        builder_.replace_memlet_src_with_constant(block, *memlet, known.literal,
                                                  types::Scalar(known.primitive));
        changed_ = true;
    }

    std::vector<std::pair<std::string, Known>> found;
    for (const data_flow::Tasklet* tasklet : graph.tasklets()) {
        if (!tasklet->is_assign() || graph.in_degree(*tasklet) != 1 || graph.out_degree(*tasklet) != 1) {
            continue;
        }
        const data_flow::Memlet& in = *graph.in_edges(*tasklet).begin();
        const data_flow::Memlet& out = *graph.out_edges(*tasklet).begin();
        const auto* literal = dynamic_cast<const data_flow::ConstantNode*>(&in.src());
        const auto* target = dynamic_cast<const data_flow::AccessNode*>(&out.dst());
        if (literal == nullptr || !in.subset().empty() || target == nullptr || target->is_constant() ||
            out.dst_conn() != "void" || !out.subset().empty()) {
            continue;
        }
        const std::string& name = target->data();
        const auto count = write_counts.find(name);
        if (references_.count(name) > 0 || count == write_counts.end() || count->second != 1) {
            continue;
        }
        const auto* scalar = dynamic_cast<const types::Scalar*>(&function_.type(name));
        if (scalar != nullptr && is_floating(scalar->primitive_type())) {
            found.emplace_back(name, Known{literal->data(), scalar->primitive_type()});
        }
    }

    Names written;
    for (const auto& [name, count] : write_counts) {
        written.insert(name);
        constants.erase(name);
    }
    for (auto& [name, known] : found) {
        constants[name] = std::move(known);
    }
    return written;
}

}  // namespace constant_propagation_detail

bool ConstantPropagation::run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
    constant_propagation_detail::Propagation propagation(builder);
    return propagation.run();
}

}  // namespace krel::passes
