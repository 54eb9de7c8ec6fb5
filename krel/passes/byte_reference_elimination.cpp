#include "krel/passes/byte_reference_elimination.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/passes/reference_rewrites.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

namespace byte_reference_detail {

// The literal value of an expression that is one integer of 64 bits; none otherwise.
std::optional<long> integer_literal(const symbolic::Expression& expression) {
    if (!symcore::is_a<symcore::Integer>(*expression)) {
        return std::nullopt;
    }
    const auto& value = static_cast<const symcore::Integer&>(*expression);
    if (!value.is_small()) {
        return std::nullopt;
    }
    return value.small();
}

// The byte offset of the pointer's one defining reference, with the container it points into.
struct ByteDefinition {
    analysis::User* move;
    std::string target;
    long bytes;
};

std::optional<ByteDefinition> byte_definition(const analysis::Users& users, const std::string& pointer) {
    const auto& moves = users.moves(pointer);
    if (moves.size() != 1) {
        return std::nullopt;
    }
    analysis::User* move = moves.front();
    auto* node = dynamic_cast<data_flow::AccessNode*>(move->element());
    if (node == nullptr) {
        return std::nullopt;
    }
    const data_flow::DataFlowGraph& graph = node->get_parent();
    if (graph.in_degree(*node) != 1) {
        return std::nullopt;
    }
    const data_flow::Memlet& definition = *graph.in_edges(*node).begin();
    const auto* source = dynamic_cast<const data_flow::AccessNode*>(&definition.src());
    const auto* base = dynamic_cast<const types::Pointer*>(&definition.base_type());
    if (definition.type() != data_flow::MemletType::Reference || source == nullptr || source->is_constant() ||
        base == nullptr || !base->has_pointee_type()) {
        return std::nullopt;
    }
    const auto* byte = dynamic_cast<const types::Scalar*>(&base->pointee_type());
    if (byte == nullptr || (byte->primitive_type() != types::PrimitiveType::Int8 &&
                            byte->primitive_type() != types::PrimitiveType::UInt8)) {
        return std::nullopt;
    }
    if (definition.subset().size() != 1) {
        return std::nullopt;
    }
    const std::optional<long> bytes = integer_literal(definition.subset().front());
    if (!bytes) {
        return std::nullopt;
    }
    return ByteDefinition{move, source->data(), *bytes};
}

// The offset in elements of the memlet's own element type, none when the bytes are no whole number of
// them or the element's size is no literal.
std::optional<long> element_offset(const data_flow::Memlet& memlet, long bytes) {
    const auto* base = dynamic_cast<const types::Pointer*>(&memlet.base_type());
    if (base == nullptr || !base->has_pointee_type()) {
        return std::nullopt;
    }
    const std::optional<long> size = integer_literal(types::get_type_size(base->pointee_type(), false));
    if (!size || *size < 0) {
        return std::nullopt;
    }
    if (*size == 0) {
        return bytes == 0 ? std::optional<long>(0) : std::nullopt;
    }
    if (bytes % *size != 0) {
        return std::nullopt;
    }
    return bytes / *size;
}

class Elimination {
public:
    Elimination(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager)
        : builder_(builder), function_(builder.subject()), users_(manager.get<analysis::Users>()),
          dominance_(manager.get<analysis::DominanceAnalysis>()) {}

    bool run() {
        for (const std::string& name : sorted_container_names(function_)) {
            if (function_.is_transient(name) && function_.type(name).type_id() == types::TypeID::Pointer) {
                eliminate(name);
            }
        }
        tidy_rewritten_access_nodes(builder_, rewritten_);
        return !rewritten_.empty();
    }

private:
    void eliminate(const std::string& pointer);
    bool rewrite(const ByteDefinition& definition, analysis::User& use);

    builder::StructuredKRELBuilder& builder_;
    StructuredKREL& function_;
    analysis::Users& users_;
    analysis::DominanceAnalysis& dominance_;
    std::vector<data_flow::AccessNode*> rewritten_;
};

void Elimination::eliminate(const std::string& pointer) {
    const std::optional<ByteDefinition> definition = byte_definition(users_, pointer);
    if (!definition) {
        return;
    }
    for (analysis::User* use : users_.uses(pointer)) {
        if (use->use() == analysis::Use::READ || use->use() == analysis::Use::WRITE ||
            use->use() == analysis::Use::VIEW) {
            if (rewrite(*definition, *use)) {
                rewritten_.push_back(static_cast<data_flow::AccessNode*>(use->element()));
            }
        }
    }
}

bool Elimination::rewrite(const ByteDefinition& definition, analysis::User& use) {
    auto* node = dynamic_cast<data_flow::AccessNode*>(use.element());
    if (node == nullptr || node->is_constant()) {
        return false;
    }
    data_flow::DataFlowGraph& graph = node->get_parent();
    if (graph.in_degree(*node) + graph.out_degree(*node) != 1) {
        return false;
    }
    data_flow::Memlet& memlet =
        graph.in_degree(*node) == 1 ? *graph.in_edges(*node).begin() : *graph.out_edges(*node).begin();
    if ((memlet.type() != data_flow::MemletType::Computational &&
         memlet.type() != data_flow::MemletType::Reference) ||
        memlet.subset().empty()) {
        return false;
    }
    if (!dominance_.dominates(*definition.move, use) ||
        moved_between(users_, definition.target, *definition.move, use)) {
        return false;
    }
    const std::optional<long> offset = element_offset(memlet, definition.bytes);
    if (!offset) {
        return false;
    }
    std::vector<symbolic::Expression> subset = memlet.subset();
    subset.front() = symbolic::add(subset.front(), symbolic::integer(*offset));
    memlet.set_subset(subset);
    node->data(definition.target);
    return true;
}

}  // namespace byte_reference_detail

bool ByteReferenceElimination::run_pass(builder::StructuredKRELBuilder& builder,
                                        analysis::AnalysisManager& analysis_manager) {
    byte_reference_detail::Elimination elimination(builder, analysis_manager);
    return elimination.run();
}

}  // namespace krel::passes
