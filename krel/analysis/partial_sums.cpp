#include "krel/analysis/partial_sums.h"

#include <map>
#include <optional>
#include <unordered_set>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/reduction_update.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/symbolic/polynomials.h"

namespace krel::analysis {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// The blocks of a map's body through sequences and branches, past symbol assignments; false at anything
// else (a loop, a jump, a return), whose iterations or exits a copy per thread would not follow.
bool summing_blocks(scf::ControlFlowNode& node, std::vector<scf::Block*>& blocks) {
    if (auto* block = dynamic_cast<scf::Block*>(&node)) {
        blocks.push_back(block);
        return true;
    }
    if (node.element_type() == ElementType_AssignmentBlock) {
        return true;
    }
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            if (!summing_blocks(sequence->at(k), blocks)) {
                return false;
            }
        }
        return true;
    }
    if (auto* if_else = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < if_else->size(); ++k) {
            if (!summing_blocks(if_else->at(k).first, blocks)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

// Nodes whose only effect is the value they compute: a library node may free, print or call out.
bool computes_only(const data_flow::DataFlowNode& node) {
    return dynamic_cast<const data_flow::AccessNode*>(&node) != nullptr ||
           dynamic_cast<const data_flow::Tasklet*>(&node) != nullptr ||
           dynamic_cast<const math::cmath::CMathNode*>(&node) != nullptr;
}

// An array of integers or floating-point numbers, read and written as the elements it points to.
bool summable_array(const types::IType& type) {
    const auto* pointer = dynamic_cast<const types::Pointer*>(&type);
    if (pointer == nullptr || !pointer->has_pointee_type()) {
        return false;
    }
    const auto* element = dynamic_cast<const types::Scalar*>(&pointer->pointee_type());
    if (element == nullptr) {
        return false;
    }
    const types::PrimitiveType kind = element->primitive_type();
    return (kind >= types::PrimitiveType::Int8 && kind <= types::PrimitiveType::Int64) ||
           (kind >= types::PrimitiveType::UInt8 && kind <= types::PrimitiveType::UInt64) ||
           kind == types::PrimitiveType::Float || kind == types::PrimitiveType::Double;
}

// The primitive type of the elements an array of summable_array points to.
types::PrimitiveType element_kind(const types::IType& type) {
    const auto& pointer = static_cast<const types::Pointer&>(type);
    return static_cast<const types::Scalar&>(pointer.pointee_type()).primitive_type();
}

// The update combines the array's elements as the OpenMP combiner of its operation does for their type:
// an addition of any; a maximum or minimum only as fmax and fmin on floating-point numbers and as the
// integer max and min of the elements' own signedness (a signed maximum of unsigned elements orders them
// otherwise than the combiner would).
bool combines_as_typed(const data_flow::DataFlowNode& update, scf::ReductionOperation op,
                       types::PrimitiveType kind) {
    if (op == scf::ReductionOperation_Add) {
        return true;
    }
    if (op != scf::ReductionOperation_Max && op != scf::ReductionOperation_Min) {
        return false;
    }
    if (dynamic_cast<const math::cmath::CMathNode*>(&update) != nullptr) {
        return kind == types::PrimitiveType::Float || kind == types::PrimitiveType::Double;
    }
    const auto* tasklet = dynamic_cast<const data_flow::Tasklet*>(&update);
    if (tasklet == nullptr) {
        return false;
    }
    const data_flow::TaskletCode code = tasklet->code();
    if (code == data_flow::TaskletCode::int_smax || code == data_flow::TaskletCode::int_smin) {
        return kind >= types::PrimitiveType::Int8 && kind <= types::PrimitiveType::Int64;
    }
    return (code == data_flow::TaskletCode::int_umax || code == data_flow::TaskletCode::int_umin) &&
           kind >= types::PrimitiveType::UInt8 && kind <= types::PrimitiveType::UInt64;
}

// What one array's updates have in common: their operation, the element they combine into and the access
// nodes they use.
struct Summed {
    scf::ReductionOperation op = scf::ReductionOperation_Add;
    std::vector<sym::Expression> subset;
    std::unordered_set<const Element*> nodes;
};

class PartialSumRule {
public:
    PartialSumRule(StructuredKREL& function, AnalysisManager& manager, scf::StructuredLoop& loop)
        : function_(function), users_(manager.get<Users>()), loop_(loop) {}

    PartialSums decide() {
        PartialSums result;
        result.refusal = find_sums();
        if (result.refusal.empty()) {
            result.refusal = place_sums(result.sums);
        }
        if (!result.refusal.empty()) {
            result.sums.clear();
        }
        return result;
    }

private:
    std::string find_sums() {
        if (loop_.element_type() != ElementType_For && loop_.element_type() != ElementType_Reduce) {
            return "not a For or Reduce";
        }
        scf::Sequence& body = loop_.root();
        if (body.size() != 1 || body.at(0).element_type() != ElementType_Map) {
            return "its body is not one map";
        }
        map_ = static_cast<scf::Map*>(&body.at(0));
        if (map_->canonical_bound_upper().is_null() ||
            !sym::eq(map_->update(), sym::add(map_->indvar(), sym::one()))) {
            return "the map does not step by one up to a bound";
        }
        std::vector<scf::Block*> blocks;
        if (!summing_blocks(map_->root(), blocks)) {
            return "the map's body holds a loop or a jump";
        }
        for (scf::Block* block : blocks) {
            const data_flow::DataFlowGraph& graph = block->dataflow();
            for (const data_flow::DataFlowNode& node : graph.nodes()) {
                if (!computes_only(node)) {
                    return "the map's body calls a library node";
                }
                const auto* target = dynamic_cast<const data_flow::AccessNode*>(&node);
                if (target == nullptr || dynamic_cast<const data_flow::ConstantNode*>(&node) != nullptr ||
                    graph.in_edges(*target).size() == 0 || !function_.exists(target->data()) ||
                    function_.type(target->data()).type_id() == types::TypeID::Scalar) {
                    continue;
                }
                if (const std::string refusal = take_update(graph, *target); !refusal.empty()) {
                    return refusal;
                }
            }
        }
        return every_use_accounted();
    }

    // One write of an array: an addition to, a maximum or a minimum of the element it writes, read from
    // the same element.
    std::string take_update(const data_flow::DataFlowGraph& graph, const data_flow::AccessNode& target) {
        const std::string& name = target.data();
        const std::string refusal = name +
                                    " is written other than by adding to one element or by its maximum "
                                    "or minimum";
        if (!summable_array(function_.type(name)) || graph.in_edges(target).size() != 1) {
            return refusal;
        }
        const data_flow::Memlet& write = *graph.in_edges(target).begin();
        const std::optional<ReductionUpdate> update = reduction_update_of(write.src());
        if (!update.has_value() ||
            !combines_as_typed(write.src(), update->op, element_kind(function_.type(name)))) {
            return refusal;
        }
        const data_flow::Memlet* read = reduction_read(graph, write.src(), name, *update);
        if (read == nullptr || graph.out_edges(read->src()).size() != 1 || write.subset().size() != 1 ||
            !sym::all_eq(write.subset(), read->subset()) || !(write.base_type() == function_.type(name)) ||
            !(read->base_type() == function_.type(name))) {
            return refusal;
        }
        auto [entry, fresh] = summed_.try_emplace(name);
        if (!fresh && !sym::all_eq(entry->second.subset, write.subset())) {
            return name + " is summed into more than one element";
        }
        if (!fresh && entry->second.op != update->op) {
            // One copy per thread starts from one identity and is combined by one operation.
            return name + " is updated by more than one operation";
        }
        entry->second.op = update->op;
        entry->second.subset = write.subset();
        entry->second.nodes.insert(&target);
        entry->second.nodes.insert(&read->src());
        return "";
    }

    // Nothing else inside the loop, its header included, reads, writes, views or moves a summed array.
    std::string every_use_accounted() {
        for (const auto& [name, summed] : summed_) {
            for (const User* use : users_.uses(name)) {
                if (use->element() != nullptr && Users::lies_inside(*use, loop_) &&
                    summed.nodes.count(use->element()) == 0) {
                    return name + " is used other than by its sum";
                }
            }
        }
        return "";
    }

    // The range of each sum, from the element it adds to over the map's iterations.
    std::string place_sums(std::vector<PartialSum>& sums) {
        const UsersView body(users_, loop_.root());
        const sym::Symbol column = map_->indvar();
        const sym::Expression begin = map_->init();
        const sym::Expression end = map_->canonical_bound_upper();
        for (const auto& [name, summed] : summed_) {
            const sym::Expression index = summed.subset.front();
            for (const sym::Symbol& atom : sym::atoms(index)) {
                if (atom->get_name() != column->get_name() && !body.writes(atom->get_name()).empty()) {
                    return "the element " + name + " sums into moves inside the loop";
                }
            }
            if (sym::uses(index, loop_.indvar())) {
                return "the element " + name + " sums into moves with the loop";
            }
            if (!sym::uses(index, column)) {
                sums.push_back({summed.op, name, index, sym::add(index, sym::one())});
                continue;
            }
            const sym::AffineDecomposition affine = sym::affine_decomposition(index, column);
            if (!affine.success || !sym::eq(affine.coefficient, sym::one()) || !fits_a_copy(begin, end)) {
                return "the elements " + name + " sums into are no range of at most " +
                       std::to_string(kMaxPartialSumElements);
            }
            sums.push_back({summed.op, name, sym::subs(index, column, begin), sym::subs(index, column, end)});
        }
        return "";
    }

    // The map runs at most kMaxPartialSumElements times: its bound, or one term of a minimum that is its
    // bound, lies at most that far past its start.
    static bool fits_a_copy(const sym::Expression& begin, const sym::Expression& end) {
        const auto within = [&](const sym::Expression& bound) {
            const std::optional<std::int64_t> length =
                sym::int64_constant(sym::expand(sym::sub(bound, begin)));
            return length.has_value() && *length <= static_cast<std::int64_t>(kMaxPartialSumElements);
        };
        if (within(end)) {
            return true;
        }
        if (symcore::is_a<symcore::Min>(*end)) {
            for (const auto& term : end->get_args()) {
                if (within(term)) {
                    return true;
                }
            }
        }
        return false;
    }

    StructuredKREL& function_;
    Users& users_;
    scf::StructuredLoop& loop_;
    scf::Map* map_ = nullptr;
    std::map<std::string, Summed> summed_;
};

}  // namespace

PartialSums partial_sums(StructuredKREL& function, AnalysisManager& manager, scf::StructuredLoop& loop) {
    return PartialSumRule(function, manager, loop).decide();
}

}  // namespace krel::analysis
