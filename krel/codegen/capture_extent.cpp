#include "krel/codegen/capture_extent.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/symbolic/bound_analysis.h"
#include "krel/symbolic/simplification.h"

namespace krel::codegen {

namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;

// The element offset of a subscript from the start of the pointed-to block, row-major over the extents
// of nested arrays; null when the pointer's layout is no such block.
sym::Expression linear_offset(const types::IType& base, const std::vector<sym::Expression>& subset) {
    if (base.type_id() != types::TypeID::Pointer) {
        return {};
    }
    const auto& pointer = static_cast<const types::Pointer&>(base);
    if (!pointer.has_pointee_type()) {
        return {};
    }
    sym::Expression offset = subset.front();
    const types::IType* element = &pointer.pointee_type();
    for (std::size_t i = 1; i < subset.size(); ++i) {
        if (element->type_id() != types::TypeID::Array) {
            return {};
        }
        const auto& array = static_cast<const types::Array&>(*element);
        offset = sym::add(sym::mul(offset, array.num_elements()), subset[i]);
        element = &array.element_type();
    }
    return element->type_id() == types::TypeID::Scalar ? offset : sym::Expression{};
}

class ExtentWalk {
public:
    ExtentWalk(StructuredKREL& function, analysis::AnalysisManager& manager, scf::ControlFlowNode& node,
               const std::string& name)
        : manager_(manager), name_(name) {
        // Only what the region leaves unchanged may appear in the bound: it is evaluated at the entry
        // and again at the exit.
        for (const auto& [argument, use] :
             manager.get<analysis::ArgumentsAnalysis>().arguments(manager, node)) {
            if (!use.is_output && function.type(argument).type_id() == types::TypeID::Scalar) {
                fixed_.insert(sym::symbol(argument));
            }
        }
    }

    void visit(scf::ControlFlowNode& node) {
        if (!why_.empty()) {
            return;
        }
        if (node.element_type() == ElementType_Block) {
            visit_block(static_cast<scf::Block&>(node));
        }
        const bool loop =
            (node.element_type() & (ElementType_For | ElementType_Map | ElementType_Reduce)) != 0;
        if (loop) {
            counters_.push_back(static_cast<scf::StructuredLoop&>(node).indvar());
        }
        analysis::for_each_child(node, [&](scf::ControlFlowNode& child) { visit(child); });
        if (loop) {
            counters_.pop_back();
        }
    }

    CaptureExtent result() const {
        if (!why_.empty()) {
            return {{}, why_};
        }
        if (elements_.is_null()) {
            return {{}, "it is used without a subscript"};
        }
        return {elements_, ""};
    }

private:
    void visit_block(scf::Block& block) {
        const sym::Assumptions& assumptions = manager_.get<analysis::AssumptionsAnalysis>().get(block, true);
        std::optional<sym::BoundAnalysis> bounds;
        for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
            const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
            const auto* destination = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
            if ((source == nullptr || source->data() != name_) &&
                (destination == nullptr || destination->data() != name_)) {
                continue;
            }
            if (memlet.subset().empty()) {
                why_ = "a use of it in block " + std::to_string(block.element_id()) + " has no subscript";
                return;
            }
            const sym::Expression offset = linear_offset(memlet.base_type(), memlet.subset());
            if (offset.is_null()) {
                why_ = "a use of it in block " + std::to_string(block.element_id()) +
                       " indexes no block of scalars";
                return;
            }
            // The counters of the loops around the use are bounded by their loops; any other value the
            // region computes (an index read from memory, say) is bounded by nothing but its type.
            for (const sym::Symbol& atom : sym::atoms(offset)) {
                if (fixed_.count(atom) == 0 &&
                    std::none_of(counters_.begin(), counters_.end(),
                                 [&](const sym::Symbol& counter) { return sym::eq(counter, atom); })) {
                    why_ = "its subscript " + offset->__str__() + " depends on " + atom->get_name() +
                           ", which the region computes";
                    return;
                }
            }
            if (!bounds.has_value()) {
                bounds.emplace(fixed_, assumptions, false);
            }
            const sym::Expression highest = bounds->upper_bound(offset);
            if (highest.is_null() || !fixed_only(highest)) {
                why_ = "no bound of its subscript " + offset->__str__() + " is known";
                return;
            }
            const sym::Expression elements = sym::mul(sym::add(highest, sym::one()), runs(*bounds));
            elements_ = elements_.is_null() ? elements : sym::max(elements_, elements);
        }
    }

    // 1 when every loop around the use runs, else 0: the bound of a divided subscript holds only over
    // the iterations there are (idiv(n - 1, 2) + 1 is 1 at n = 0), and a loop that does not run
    // touches nothing. A loop whose range has no known bounds keeps the factor 1.
    sym::Expression runs(sym::BoundAnalysis& bounds) const {
        sym::Expression factor = sym::one();
        for (const sym::Symbol& counter : counters_) {
            const sym::Expression lowest = bounds.lower_bound(counter);
            const sym::Expression highest = bounds.upper_bound(counter);
            if (lowest.is_null() || highest.is_null() || !fixed_only(lowest) || !fixed_only(highest)) {
                continue;
            }
            const sym::Expression trips = sym::add(sym::sub(highest, lowest), sym::one());
            factor = sym::mul(factor, sym::min(sym::one(), sym::max(sym::zero(), trips)));
        }
        return sym::simplify(factor);
    }

    // Whether the bound mentions nothing the region changes (a loop bound computed inside it would
    // otherwise leave the bound of its type, far beyond any array).
    bool fixed_only(const sym::Expression& bound) const {
        for (const sym::Symbol& atom : sym::atoms(bound)) {
            if (fixed_.count(atom) == 0) {
                return false;
            }
        }
        if (sym::atoms(bound).empty()) {
            const sym::Expression limit = sym::integer(std::numeric_limits<std::int32_t>::max());
            return !sym::is_true(sym::Gt(bound, sym::mul(limit, limit)));
        }
        return true;
    }

    analysis::AnalysisManager& manager_;
    const std::string& name_;
    std::vector<sym::Symbol> counters_;
    sym::SymbolSet fixed_;
    sym::Expression elements_;
    std::string why_;
};

}  // namespace

CaptureExtent accessed_extent(StructuredKREL& function, analysis::AnalysisManager& manager,
                              scf::ControlFlowNode& node, const std::string& name,
                              const sym::Expression& element_bytes) {
    ExtentWalk walk(function, manager, node, name);
    walk.visit(node);
    CaptureExtent extent = walk.result();
    if (!extent.bytes.is_null()) {
        extent.bytes = sym::simplify(sym::mul(extent.bytes, element_bytes));
    }
    return extent;
}

}  // namespace krel::codegen
