#include "krel/passes/trivial_array_elimination.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/type_utilities.h"

namespace krel::passes {

namespace trivial_array_detail {

// The depth of the outermost array level with exactly one element, and that level's element type;
// nothing when a non-array type comes first.
struct TrivialLevel {
    std::uint32_t depth;
    const types::IType* element_type;
};

std::optional<TrivialLevel> outermost_trivial_level(const types::IType& type) {
    const types::IType* current = &type;
    for (std::uint32_t depth = 0;; ++depth) {
        const auto* array = dynamic_cast<const types::Array*>(current);
        if (array == nullptr) {
            return std::nullopt;
        }
        if (symbolic::eq(array->num_elements(), symbolic::one())) {
            return TrivialLevel{depth, &array->element_type()};
        }
        current = &array->element_type();
    }
}

// The memlets a use of the container touches: those leaving its access node for a read, those entering
// it for a write; nothing when the use is not an access node's.
std::optional<std::vector<data_flow::Memlet*>> memlets_of(const analysis::User& use) {
    auto* access = dynamic_cast<data_flow::AccessNode*>(use.element());
    if (access == nullptr) {
        return std::nullopt;
    }
    data_flow::DataFlowGraph& graph = access->get_parent();
    std::vector<data_flow::Memlet*> memlets;
    if (use.use() == analysis::Use::READ) {
        for (data_flow::Memlet& memlet : graph.out_edges(*access)) {
            memlets.push_back(&memlet);
        }
    } else {
        for (data_flow::Memlet& memlet : graph.in_edges(*access)) {
            memlets.push_back(&memlet);
        }
    }
    return memlets;
}

// Every memlet through which the container is read or written, when all of them address it through
// its own type with an index at `depth`; nothing when one use or memlet does not fit.
std::optional<std::vector<data_flow::Memlet*>> rewritable_memlets(const analysis::Users& users,
                                                                  const std::string& name,
                                                                  const types::IType& type,
                                                                  std::uint32_t depth) {
    std::vector<data_flow::Memlet*> result;
    for (const auto* uses : {&users.reads(name), &users.writes(name)}) {
        for (const analysis::User* use : *uses) {
            const auto memlets = memlets_of(*use);
            if (!memlets) {
                return std::nullopt;
            }
            for (data_flow::Memlet* memlet : *memlets) {
                if (memlet->subset().size() <= depth || !(memlet->base_type() == type)) {
                    return std::nullopt;
                }
                result.push_back(memlet);
            }
        }
    }
    return result;
}

// Drops the container's outermost level of one element, from its type and from every memlet of it.
// False, with nothing changed, when it has none or a use does not fit.
bool drop_trivial_level(builder::StructuredKRELBuilder& builder, const analysis::Users& users,
                        const std::string& name) {
    const StructuredKREL& function = builder.subject();
    const types::IType& type = function.type(name);
    const std::optional<TrivialLevel> level = outermost_trivial_level(type);
    if (!level) {
        return false;
    }
    const std::optional<std::vector<data_flow::Memlet*>> memlets =
        rewritable_memlets(users, name, type, level->depth);
    if (!memlets) {
        return false;
    }
    const std::unique_ptr<types::IType> reduced =
        types::recombine_array_type(type, level->depth, *level->element_type);
    builder.change_type(name, *reduced);
    for (data_flow::Memlet* memlet : *memlets) {
        std::vector<symbolic::Expression> subset = memlet->subset();
        subset.erase(subset.begin() + level->depth);
        memlet->set_subset(subset);
        memlet->set_base_type(*reduced);
    }
    return true;
}

}  // namespace trivial_array_detail

bool TrivialArrayElimination::run_pass(builder::StructuredKRELBuilder& builder,
                                       analysis::AnalysisManager& analysis_manager) {
    const StructuredKREL& function = builder.subject();
    const analysis::Users& users = analysis_manager.get<analysis::Users>();
    std::vector<std::string> candidates;
    for (const auto& [name, type] : function.containers()) {
        if (function.is_transient(name) && users.num_moves(name) == 0 && users.num_views(name) == 0) {
            candidates.push_back(name);
        }
    }
    bool changed = false;
    for (const std::string& name : candidates) {
        changed |= trivial_array_detail::drop_trivial_level(builder, users, name);
    }
    return changed;
}

}  // namespace krel::passes
