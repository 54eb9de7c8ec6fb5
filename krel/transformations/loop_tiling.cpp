/*
 * Puts a loop over tile starts around an existing loop and narrows that loop to a single tile.
 * can_be_applied does all the checking and apply does not repeat it, so callers have to ask first:
 * the casts in add_tile_loop rely on the answer. add_tile_loop changes the structure, then apply
 * adjusts the schedule and records both loops. The accessors hand out those two pointers and throw
 * until apply has set them.
 */
#include "krel/transformations/loop_tiling.h"

#include <cstdint>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/induction_exit_value.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/type.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"
#include "symcore/integer.h"
#include "symcore/logic.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// Shared by the name check in can_be_applied and by add_tile_loop, so that the name tested is
// built the same way as the name used.
std::string tile_variable_prefix(const scf::StructuredLoop& loop) {
    return loop.indvar()->get_name() + "_tile";
}

// Every tile's end t + T (the tile loop's update and the loop's own bound) fits i's kind. The last tile
// starts at the loop's last value at the latest, exactly there where init and bound are integers.
bool tile_ends_fit(const Function& function, const scf::StructuredLoop& loop, std::size_t size) {
    const sym::Expression bound = loop.canonical_bound();
    if (bound.is_null()) {
        return false;
    }
    const symcore::integer_class tile(static_cast<unsigned long>(size));
    // With integer ends the last tile start is known. For init 0, bound 10 and size 4 it is 0 + 4
    // * (9 / 4) = 8, so the value to check is 12.
    if (symcore::is_a<symcore::Integer>(*loop.init()) && symcore::is_a<symcore::Integer>(*bound)) {
        const symcore::integer_class init =
            symcore::down_cast<const symcore::Integer&>(*loop.init()).as_integer_class();
        const symcore::integer_class end =
            symcore::down_cast<const symcore::Integer&>(*bound).as_integer_class();
        // An empty range starts no tile, so t + T is not computed at all. Leaving here also keeps
        // a negative numerator out of the division below.
        if (end <= init) {
            return true;
        }
        const symcore::integer_class last_start = init + tile * ((end - 1 - init) / tile);
        return computed_value_fits(function, loop, symcore::integer(last_start + tile));
    }
    // Without integer ends the last tile may start as late as bound - 1, which makes this an upper
    // estimate: bound 10 and size 4 give 13, where the exact branch finds 12 for init 0. Tile ends
    // grow with t, so the high side is the one to test.
    return computed_value_fits(function, loop, sym::add(sym::sub(bound, sym::one()), symcore::integer(tile)),
                               ValueSide::highest);
}

// The terms of a conjunction, nested ones counted one by one; 1 for any other condition.
std::size_t condition_terms(const sym::Condition& condition) {
    // A plain i < 10 counts as 1; once tiled by 4 the condition is i < t + 4 and i < 10, which
    // counts as 2.
    if (!symcore::is_a<symcore::And>(*condition)) {
        return 1;
    }
    std::size_t terms = 0;
    for (const auto& operand : symcore::down_cast<const symcore::And&>(*condition).get_container()) {
        terms += condition_terms(operand);
    }
    return terms;
}

}  // namespace

LoopTiling::LoopTiling(scf::StructuredLoop& loop, std::size_t tile_size)
    : loop_(&loop), tile_size_(tile_size) {}

std::string LoopTiling::name() const {
    return "LoopTiling";
}

bool LoopTiling::can_be_applied(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager) {
    scf::StructuredLoop& loop = *loop_;
    // add_tile_loop writes the loop's update as i + 1, which keeps its meaning only for a
    // contiguous loop.
    if (tile_size_ < 2 || !loop.is_contiguous() ||
        condition_terms(loop.condition()) >= kMaxTiledConditionTerms) {
        return false;
    }
    // add_tile_loop casts the parent to a sequence without a test of its own and looks up the
    // loop's index in it.
    const scf::ControlFlowNode* parent = loop.get_parent();
    if (parent == nullptr || parent->element_type() != ElementType_Sequence) {
        return false;
    }
    const Function& function = builder.subject();
    const std::string& indvar = loop.indvar()->get_name();
    // The type is looked up only for a container the function knows.
    if (!function.exists(indvar)) {
        return false;
    }
    const types::IType& type = function.type(indvar);
    // This bound comes before the size takes part in any arithmetic, and the cast of the size to
    // long in add_tile_loop depends on it. A JSON -1, which reads as 2^64 - 1, is turned away
    // here.
    if (type.type_id() != types::TypeID::Scalar ||
        tile_size_ > largest_integer_value(type.primitive_type())) {
        return false;
    }
    if (!tile_ends_fit(function, loop, tile_size_)) {
        return false;
    }
    // A refused name is reported as an exception; turning it into false keeps apply from meeting
    // it halfway. No container is added here, so add_tile_loop asks for a free name again.
    try {
        builder::check_name(builder.find_new_name(tile_variable_prefix(loop)));
    } catch (const InvalidKRELException&) {
        return false;
    }
    if (has_break(loop) || body_writes_indvar_or_inputs(loop, {loop.condition()})) {
        return false;
    }
    return !analysis::exit_value_may_be_read(analysis_manager, loop);
}

scf::StructuredLoop& LoopTiling::add_tile_loop(builder::StructuredKRELBuilder& builder,
                                               scf::StructuredLoop& loop, std::size_t size) {
    auto& parent = static_cast<scf::Sequence&>(*loop.get_parent());
    // The index is taken before the insertion, which shifts the loop by one. A loop at index 2
    // finds the tile loop at 2 and itself at 3, hence index + 1 in the move at the end.
    const std::size_t index = static_cast<std::size_t>(parent.index(loop));
    const sym::Symbol i = loop.indvar();
    const std::string tile_name = builder.find_new_name(tile_variable_prefix(loop));
    builder.add_container(tile_name, builder.subject().type(i->get_name()), false, false);
    const sym::Symbol t = sym::symbol(tile_name);

    // The tile loop needs the loop's original condition and init, so both are read before
    // update_loop replaces them. For init 0, i < 10 and size 4, t takes 0, 4 and 8.
    const sym::Condition outer_condition = sym::subs(loop.condition(), i, t);
    const sym::Expression tile_end = sym::add(t, sym::integer(static_cast<long>(size)));
    scf::StructuredLoop* outer = nullptr;
    switch (loop.element_type()) {
    case ElementType_Map:
        outer = &builder.add_map_before(parent, loop, t, outer_condition, loop.init(), tile_end,
                                        loop.schedule_type(), loop.debug_info());
        break;
    case ElementType_Reduce:
        outer = &builder.add_reduce_before(parent, loop, t, outer_condition, loop.init(), tile_end,
                                           static_cast<scf::Reduce&>(loop).reductions(), loop.schedule_type(),
                                           loop.debug_info());
        break;
    default:
        outer = &builder.add_for_before(parent, loop, t, outer_condition, loop.init(), tile_end,
                                        loop.debug_info());
        break;
    }
    // The original condition stays next to the tile end to cut the last tile short: with i < 10
    // and size 4, the tile at 8 runs 8 and 9 instead of going on to 11.
    builder.update_loop(loop, i, sym::And(sym::Lt(i, tile_end), loop.condition()), t,
                        sym::add(i, sym::one()));
    // Up to here the two loops are siblings; this makes the narrowed loop the body of the tile
    // loop.
    builder.move_child(parent, index + 1, outer->root());
    return *outer;
}

void LoopTiling::apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) {
    // The tile loop copies the loop's current schedule, so the loop may only be set to sequential
    // afterwards.
    scf::StructuredLoop& outer = add_tile_loop(builder, *loop_, tile_size_);
    if (loop_->element_type() == ElementType_Map) {
        builder.update_schedule_type(*loop_, scf::ScheduleType_Sequential::create());
    }
    analysis_manager.invalidate_all();
    applied_ = true;
    // The loop object is kept and reused as the inner loop, so references to it stay usable, but
    // they now mean one tile.
    inner_ = loop_;
    outer_ = &outer;
}

void LoopTiling::check_applied() const {
    if (!applied_) {
        throw InvalidKRELException("Accessing tiled loop before their creation.");
    }
}

scf::StructuredLoop* LoopTiling::inner_loop() const {
    check_applied();
    return inner_;
}

scf::StructuredLoop* LoopTiling::outer_loop() const {
    check_applied();
    return outer_;
}

void LoopTiling::to_json(nlohmann::json& j) const {
    write_description(j, name(), {{"tile_size", static_cast<std::uint64_t>(tile_size_)}}, {loop_});
}

// The key and the class name are arguments so that a derived class can read a size under another
// key and have errors carry its own name.
std::size_t LoopTiling::read_size(const nlohmann::json& j, const std::string& key,
                                  const std::string& class_name) {
    const nlohmann::json& parameters = required_member(j, "parameters", class_name);
    const nlohmann::json& size = required_member(parameters, key, class_name);
    // The library turns a double into an integer by a cast, undefined beyond the integer's range, and a
    // boolean into 0 or 1.
    if (size.is_number_float() || size.is_boolean()) {
        throw InvalidTransformationDescriptionException(class_name + ": " + key +
                                                        " is not an integer: " + size.dump());
    }
    return static_cast<std::size_t>(size.get<std::uint64_t>());
}

LoopTiling LoopTiling::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "LoopTiling");
    const std::size_t tile_size = read_size(j, "tile_size", "LoopTiling");
    scf::StructuredLoop& loop = find_described_loop(builder, id, kDescriptionErrorStructuredLoop);
    // can_be_applied would refuse the same loop with a bare false; throwing here tells the caller
    // which loop it was and how many terms it holds. The loop has to be looked up first, since the
    // count comes from its condition.
    if (condition_terms(loop.condition()) >= kMaxTiledConditionTerms) {
        throw InvalidTransformationDescriptionException(
            "LoopTiling: the condition of loop " + std::to_string(id) + " holds " +
            std::to_string(condition_terms(loop.condition())) +
            " terms; a loop is tiled while it holds fewer than " + std::to_string(kMaxTiledConditionTerms));
    }
    return LoopTiling(loop, tile_size);
}

}  // namespace krel::transformations
