// solve_subsets and the coverage test of fusion by access: the equations of two accesses are solved for
// the first nest's indices symbolically, and isl then checks that the solution pairs every iteration of
// the second nest with exactly one iteration of the first inside its bounds. A loop variable is local to
// its loop, so the first nest's indices take fresh names in the equations and its table before anything
// is solved: a name both nests bind ([i] written, [i] read) is two variables, i_first = i.
#include <isl/ctx.h>
#include <isl/map.h>
#include <isl/set.h>
#include <isl/space.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "krel/builder/function_builder.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/delinearization.h"
#include "krel/symbolic/isl_handles.h"
#include "krel/symbolic/isl_text.h"
#include "krel/symbolic/polyhedral.h"
#include "krel/transformations/fusion/fusion_by_access.h"
#include "symcore/errors.h"
#include "symcore/infinity.h"
#include "symcore/linsolve.h"
#include "symcore/nan.h"

namespace krel::passes::loop_fusion {

namespace {

namespace sym = symbolic;
namespace isl = symbolic::isl_handles;

// The subset split into per-dimension indices when it is one linear offset that delinearisation splits.
Subset dimensions_of(const Subset& subset, const sym::Assumptions& assumptions) {
    if (subset.size() == 1) {
        sym::DelinearizeResult split = sym::delinearize(subset[0], assumptions);
        if (split.success) {
            return split.indices;
        }
    }
    return subset;
}

// The isl text of the access, or none when the printer refuses it or a dimension has no table entry.
std::optional<std::string> map_text(const Subset& subset, const sym::Assumptions& assumptions) {
    try {
        return sym::expression_to_map_str(subset, assumptions);
    } catch (const std::out_of_range&) {
        return std::nullopt;
    } catch (const symcore::NotImplementedError&) {
        return std::nullopt;
    }
}

bool is_infinite_or_nan(const sym::Expression& value) {
    return symcore::is_a<symcore::Infty>(*value) || symcore::is_a<symcore::NaN>(*value);
}

bool is_constant_in(const sym::Symbol& symbol, const sym::Assumptions& assumptions) {
    const auto entry = assumptions.find(symbol);
    return entry != assumptions.end() && entry->second.constant();
}

// Each value over the second nest's indices and constant symbols only: the replacements, else none.
std::optional<LoopFusionByAccessWorker::Replacements>
replacements_from(const std::vector<sym::Symbol>& variables, const symcore::vec_basic& values,
                  const LoopFusionByAccessWorker::Loops& second_loops,
                  const sym::Assumptions& first_assumptions, const sym::Assumptions& second_assumptions) {
    sym::SymbolSet second_indices;
    for (const structured_control_flow::StructuredLoop* loop : second_loops) {
        second_indices.insert(loop->indvar());
    }
    LoopFusionByAccessWorker::Replacements result;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (is_infinite_or_nan(values[k])) {
            return std::nullopt;
        }
        for (const sym::Symbol& atom : sym::atoms(values[k])) {
            if (second_indices.count(atom) == 0 && !is_constant_in(atom, second_assumptions) &&
                !is_constant_in(atom, first_assumptions)) {
                return std::nullopt;
            }
        }
        result.emplace_back(sym::symbol(variables[k]->get_name()), sym::expand(values[k]));
    }
    return result;
}

// The records of the table that the access's symbols need, and those their bounds need in turn: all
// that the map texts of the access read.
sym::Assumptions records_for(const Subset& subset, const sym::Assumptions& table) {
    sym::Assumptions records;
    std::vector<sym::Symbol> open;
    const auto need = [&](const sym::Expression& expression) {
        if (expression.is_null()) {
            return;
        }
        for (const sym::Symbol& atom : sym::atoms(expression)) {
            const auto entry = table.find(atom);
            if (entry != table.end() && records.emplace(atom, entry->second).second) {
                open.push_back(atom);
            }
        }
    };
    for (const sym::Expression& index : subset) {
        need(index);
    }
    while (!open.empty()) {
        const sym::SymbolSet mentioned = sym::mentioned_symbols(records.at(open.back()));
        open.pop_back();
        for (const sym::Symbol& symbol : mentioned) {
            need(symbol);
        }
    }
    return records;
}

// The first nest's side of the equations with its indices renamed apart from every name of the IR (the
// generated code's prefix, which no IR name may take). Only these equations and texts see the fresh
// names; the replacements go back to the loops' own.
struct RenamedFirst {
    Subset subset;
    sym::Assumptions table;
    std::vector<sym::Symbol> indices;
};

RenamedFirst rename_first(const Subset& a, const LoopFusionByAccessWorker::Loops& first_loops,
                          const sym::Assumptions& first_assumptions) {
    sym::ExpressionMap renaming;
    RenamedFirst renamed;
    for (const structured_control_flow::StructuredLoop* loop : first_loops) {
        const sym::Symbol fresh = sym::symbol(std::string(builder::generated_name_prefix) + "first_" +
                                              std::to_string(renamed.indices.size()));
        renaming[loop->indvar()] = fresh;
        renamed.indices.push_back(fresh);
    }
    Subset with_indices = a;
    for (const structured_control_flow::StructuredLoop* loop : first_loops) {
        with_indices.push_back(loop->indvar());
    }
    renamed.table = records_for(with_indices, first_assumptions);
    sym::substitute(renamed.table, renaming);
    renamed.subset = sym::substitute(a, renaming);
    return renamed;
}

// The first nest's indices solved from the equations, or none.
std::optional<symcore::vec_basic> solve_for(const Subset& a, const Subset& b,
                                            const std::vector<sym::Symbol>& variables) {
    symcore::vec_basic equations;
    for (std::size_t p = 0; p < a.size(); ++p) {
        sym::Expression difference = sym::sub(a[p], b[p]);
        if (!sym::eq(difference, sym::zero())) {
            equations.push_back(difference);
        }
    }
    if (equations.size() != variables.size()) {
        return std::nullopt;
    }
    symcore::vec_sym symbols(variables.begin(), variables.end());
    try {
        symcore::vec_basic values = symcore::linsolve(equations, symbols);
        if (values.size() != variables.size()) {
            return std::nullopt;
        }
        return values;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The first nest's indices unbounded, with the constant symbols of its table.
sym::Assumptions unbounded_table(const std::vector<sym::Symbol>& variables, const sym::Assumptions& first) {
    sym::Assumptions table;
    for (const sym::Symbol& variable : variables) {
        sym::Assumption free_index(variable);
        free_index.constant(false);
        table.emplace(variable, free_index);
    }
    for (const auto& [symbol, assumption] : first) {
        if (assumption.constant() && table.count(symbol) == 0) {
            table.emplace(symbol, assumption);
        }
    }
    return table;
}

isl::Map read_map(isl_ctx* ctx, const std::string& text) {
    return isl::Map(isl_map_read_from_str(ctx, text.c_str()));
}

// Both maps over one parameter space; the space is returned for later maps.
isl::Space align_pair(isl::Map& first, isl::Map& second) {
    isl::Space first_params(isl_space_params(isl_map_get_space(first.get())));
    isl::Space second_params(isl_space_params(isl_map_get_space(second.get())));
    isl::Space common(isl_space_align_params(first_params.release(), second_params.release()));
    if (common) {
        first.reset(isl_map_align_params(first.release(), isl_space_copy(common.get())));
        second.reset(isl_map_align_params(second.release(), isl_space_copy(common.get())));
    }
    return common;
}

// Single-valued and defined on every iteration of the second nest.
bool pairs_every_iteration_once(isl::Map& first, isl::Map& second) {
    isl::Set second_domain(isl_map_domain(isl_map_copy(second.get())));
    isl::Map pairing(isl_map_apply_range(second.release(), isl_map_reverse(first.release())));
    if (!second_domain || !pairing) {
        return false;
    }
    if (isl_map_is_single_valued(pairing.get()) != isl_bool_true) {
        return false;
    }
    isl::Set paired(isl_map_domain(pairing.release()));
    return paired && isl_set_is_subset(second_domain.get(), paired.get()) == isl_bool_true;
}

// The consumer's elements lie within the producer's, each nest inside its own bounds.
bool consumer_within_producer(isl_ctx* ctx, const isl::Space& params, const std::string& first_text,
                              const std::string& second_text, bool first_is_consumer) {
    isl::Map first(read_map(ctx, first_text));
    isl::Map second(read_map(ctx, second_text));
    if (!first || !second) {
        return false;
    }
    first.reset(isl_map_align_params(first.release(), isl_space_copy(params.get())));
    second.reset(isl_map_align_params(second.release(), isl_space_copy(params.get())));
    isl::Set first_range(isl_map_range(first.release()));
    isl::Set second_range(isl_map_range(second.release()));
    if (!first_range || !second_range) {
        return false;
    }
    const isl_bool inside = first_is_consumer ? isl_set_is_subset(first_range.get(), second_range.get())
                                              : isl_set_is_subset(second_range.get(), first_range.get());
    return inside == isl_bool_true;
}

}  // namespace

LoopFusionByAccessWorker::Replacements
LoopFusionByAccessWorker::solve_subsets(const Subset& first_subset, const Subset& second_subset,
                                        const Loops& first_loops, const Loops& second_loops,
                                        const sym::Assumptions& first_assumptions,
                                        const sym::Assumptions& second_assumptions, bool first_is_consumer) {
    const Subset a = dimensions_of(first_subset, first_assumptions);
    const Subset b = dimensions_of(second_subset, second_assumptions);
    if (a.empty() || a.size() != b.size()) {
        return {};
    }
    std::vector<sym::Symbol> variables;
    for (const structured_control_flow::StructuredLoop* loop : first_loops) {
        variables.push_back(loop->indvar());
    }
    const RenamedFirst first_side = rename_first(a, first_loops, first_assumptions);
    const std::optional<symcore::vec_basic> values = solve_for(first_side.subset, b, first_side.indices);
    if (!values) {
        return {};
    }
    std::optional<Replacements> replacements =
        replacements_from(variables, *values, second_loops, first_assumptions, second_assumptions);
    if (!replacements) {
        return {};
    }
    const std::optional<std::string> first_text =
        map_text(first_side.subset, unbounded_table(first_side.indices, first_side.table));
    const std::optional<std::string> second_text = map_text(b, second_assumptions);
    if (!first_text || !second_text) {
        return {};
    }
    symbolic::polyhedral::IslCtx context;
    if (context.ctx == nullptr) {
        return {};
    }
    isl::Map first(read_map(context.ctx, *first_text));
    isl::Map second(read_map(context.ctx, *second_text));
    if (!first || !second) {
        return {};
    }
    const isl::Space params = align_pair(first, second);
    if (!params || !first || !second || !pairs_every_iteration_once(first, second)) {
        return {};
    }
    const std::optional<std::string> bounded_text = map_text(first_side.subset, first_side.table);
    if (!bounded_text ||
        !consumer_within_producer(context.ctx, params, *bounded_text, *second_text, first_is_consumer)) {
        return {};
    }
    return *replacements;
}

bool LoopFusionByAccessWorker::consumer_reads_cover(const Subset& producer_subset,
                                                    const std::vector<Subset>& consumer_subsets,
                                                    const sym::Assumptions& producer_assumptions,
                                                    const sym::Assumptions& consumer_assumptions) {
    const std::optional<std::string> producer_text = map_text(producer_subset, producer_assumptions);
    if (!producer_text || consumer_subsets.empty()) {
        return false;
    }
    std::vector<std::string> consumer_texts;
    for (const Subset& subset : consumer_subsets) {
        if (subset.size() != producer_subset.size()) {
            return false;
        }
        std::optional<std::string> text = map_text(subset, consumer_assumptions);
        if (!text) {
            return false;
        }
        consumer_texts.push_back(std::move(*text));
    }
    symbolic::polyhedral::IslCtx context;
    if (context.ctx == nullptr) {
        return false;
    }
    isl::Map written(read_map(context.ctx, *producer_text));
    if (!written) {
        return false;
    }
    isl::Set covered;
    for (const std::string& text : consumer_texts) {
        isl::Map read(read_map(context.ctx, text));
        if (!read || !align_pair(written, read) || !written || !read) {
            return false;
        }
        isl::Set elements(isl_map_range(read.release()));
        if (covered) {
            covered.reset(isl_set_align_params(covered.release(), isl_set_get_space(elements.get())));
            elements.reset(isl_set_align_params(elements.release(), isl_set_get_space(covered.get())));
            covered.reset(isl_set_union(covered.release(), elements.release()));
        } else {
            covered = std::move(elements);
        }
        if (!covered) {
            return false;
        }
    }
    isl::Set produced(isl_map_range(written.release()));
    if (!produced) {
        return false;
    }
    produced.reset(isl_set_align_params(produced.release(), isl_set_get_space(covered.get())));
    covered.reset(isl_set_align_params(covered.release(), isl_set_get_space(produced.get())));
    return produced && covered && isl_set_is_subset(produced.get(), covered.get()) == isl_bool_true;
}

}  // namespace krel::passes::loop_fusion
