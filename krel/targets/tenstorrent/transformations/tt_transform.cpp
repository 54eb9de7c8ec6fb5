/*
 * Decides whether a loop can be offloaded to Tenstorrent and rewrites the function around it when
 * it can. The planning step runs a chain of checks that each return a reason or an empty string;
 * the first reason goes to the report and ends the attempt with a null plan. A finished plan lists
 * the buffers to move, the scalars to pass, the locals and the tile size. Applying it places the
 * host/device copies first and then tiles the loop, so the copies surround the whole tiled nest
 * and run once, not once per tile. Most of the remaining methods forward to the expansion base
 * with the loop as the node.
 */
#include "krel/targets/tenstorrent/transformations/tt_transform.h"

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/type_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/passes/primitive_width.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/transformations/tt_kernel_body.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::tenstorrent {

namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using Arguments = std::map<std::string, analysis::RegionArgument>;
using Sizes = std::unordered_map<std::string, sym::Expression>;
// Indices per pointer argument; an absent name has none.
using Dimensions = std::map<std::string, std::size_t>;

// Iterations per tile and also elements per buffer page. Because the two are equal, and the map
// starts at zero with stride one and touches element i in iteration i, a tile stays within one
// page of each buffer: iteration 2500 lies in tile 2 (2048 to 3071) and uses element 452 of page
// 2. Changing one meaning without the other would break that match.
constexpr std::uint32_t kTileSize = 1024;

// "{i + 1, j}".
std::string subset_text(const std::vector<sym::Expression>& subset) {
    std::string text = "{";
    for (std::size_t k = 0; k < subset.size(); ++k) {
        // The conditional yields a C string, and adding the std::string from __str__ makes the sum
        // a string; without the parentheses the + would bind to ", " alone and the first index
        // would choose a different expression.
        text += (k == 0 ? "" : ", ") + subset[k]->__str__();
    }
    return text + "}";
}

// The map counts from zero in steps of one; the stride is asked first.
std::string header_refusal(const scf::StructuredLoop& loop) {
    // The null test must stand first, since the comparison needs a real expression. A loop that
    // starts at 1 and steps by 2 is reported for its stride, not its start.
    if (loop.stride().is_null() || !sym::eq(loop.stride(), sym::one())) {
        return "non-1 stride";
    }
    // With another start the tiles would no longer line up with the pages: from 5, the first tile
    // would cover elements 5 to 1028 and so reach into a second page.
    if (!sym::eq(loop.init(), sym::zero())) {
        return "non zero start";
    }
    return "";
}

// Every argument has a type the loop agrees on, laid out in one block, and no scalar is written.
std::string argument_kind_refusal(StructuredKREL& function, analysis::AnalysisManager& manager,
                                  scf::StructuredLoop& loop, const Arguments& arguments) {
    // This type analysis is limited to the loop, so a container counts as untyped here when its
    // uses within the loop settle no type, whatever the rest of the function says.
    const analysis::TypeAnalysis types(function, &loop, manager);
    // The arguments are a std::map and so come in name order; with several unsuitable arguments
    // the reported one is the same on every run.
    for (const auto& [name, argument] : arguments) {
        const types::IType* type = types.get_outer_type(name);
        if (type == nullptr) {
            return "cannot infer type";
        }
        if (!types::is_contiguous_type(*type, function)) {
            return "type is not contiguous";
        }
        // Scalars travel to the kernel as runtime arguments, a one-way path, while only pointer
        // arguments get a buffer that is copied back. A sum kept in a scalar that outlives the
        // loop is therefore refused here.
        if (argument.is_scalar && argument.is_output) {
            return "scalar output";
        }
    }
    return "";
}

// The uses of one container in a fixed order (the view's is none), so that the first offending access
// named in a reason is the same on every run.
std::vector<analysis::User*> uses_in_order(const analysis::UsersView& view, const std::string& name) {
    std::vector<analysis::User*> uses = view.uses(name);
    std::sort(uses.begin(), uses.end(), [](const analysis::User* a, const analysis::User* b) {
        // A use without an element gets id 0. The kind of use then separates several uses of one
        // element, such as a read and a write.
        const std::size_t id_a = a->element() != nullptr ? a->element()->element_id() : 0;
        const std::size_t id_b = b->element() != nullptr ? b->element()->element_id() : 0;
        return std::make_tuple(id_a, static_cast<int>(a->use())) <
               std::make_tuple(id_b, static_cast<int>(b->use()));
    });
    return uses;
}

// Every pointer argument is read and written element by element at [indvar, ...]; counts the indices of
// each into `dimensions`.
std::string access_shape_refusal(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                                 const Arguments& arguments, Dimensions& dimensions) {
    const analysis::UsersView view(manager.get<analysis::Users>(), loop);
    for (const auto& [name, argument] : arguments) {
        if (!argument.is_ptr) {
            continue;
        }
        // Such an argument gets no entry in the dimensions, and add_transfer_arg treats a missing
        // entry as acceptable depth.
        if (!argument.is_input && !argument.is_output) {
            continue;
        }
        for (const analysis::User* user : uses_in_order(view, name)) {
            // A view or a move passes the address on to another container. Accesses made through
            // that container are listed under its name, so this walk over the uses of one name
            // could not check them.
            if (user->use() == analysis::Use::VIEW || user->use() == analysis::Use::MOVE) {
                return "use of arg " + name + " too complex";
            }
            for (const std::vector<sym::Expression>& subset : user->subsets()) {
                // This has to come before the next test, because front() on an empty vector is
                // undefined behaviour.
                if (subset.empty()) {
                    return "use of arg " + name + " with empty subset";
                }
                // Only the first index is compared here; further ones are merely counted. A[i]
                // passes, A[i - 1] and A[j] are refused, and A[i][j] passes with a depth of 2 that
                // add_transfer_arg turns down later.
                if (!sym::eq(subset.front(), loop.indvar())) {
                    return "use of arg " + name + " with subset " + subset_text(subset) + " not indVar";
                }
                // The map's operator[] creates the entry as zero on first use, and the maximum
                // keeps the deepest access: A[i] together with A[i][j] leaves 2, in whichever
                // order they come.
                dimensions[name] = std::max(dimensions[name], subset.size());
            }
        }
    }
    return "";
}

// A device buffer of 32-bit elements, one index deep; its pages hold 1024 elements.
std::string add_transfer_arg(TransformPlan& plan, const std::string& name,
                             const analysis::RegionArgument& flags, const sym::Expression& size,
                             const analysis::TypeAnalysis& types, const Dimensions& dimensions) {
    const types::IType* type = types.get_outer_type(name);
    if (type == nullptr) {
        return "use of arg " + name + " has unknown type";
    }
    // The three accepted types are all four bytes wide, which fixes the page at 1024 * 4 = 4096
    // bytes. Admitting a type of another width changes the page size and has to suit the kernel's
    // buffers too.
    const types::PrimitiveType element = type->primitive_type();
    if (element != types::PrimitiveType::Int32 && element != types::PrimitiveType::UInt32 &&
        element != types::PrimitiveType::Float) {
        return "use of arg " + name + " has unsupported cb type";
    }
    const auto depth = dimensions.find(name);
    if (depth != dimensions.end() && depth->second > 1) {
        return "use of arg " + name + " is unsupported multi-dim (" + std::to_string(depth->second) + ")";
    }
    // The page size counts elements of this argument's type. For a transfer of 6000 bytes, which
    // is 1500 floats, the page is 4096 bytes and the padded size becomes two pages, 8192 bytes.
    const sym::Expression page_size =
        sym::mul(sym::integer(kTileSize), types::get_contiguous_element_size(*type, true));
    // A bound below the start (a negative count) runs the map zero times: the buffer and its copies are
    // then empty, never a negative size that the runtime reads as almost 2^64 bytes.
    plan.transfer_args.emplace_back(name, *type, sym::max(sym::zero(), size), page_size, flags);
    return "";
}

// A value the kernel receives in one 32-bit runtime argument. A 64-bit integer (the bound a NumPy front
// end passes) travels in that word too: the host checks before the launch that its value lies in
// [0, 2^32 - 1] and ends the program with the argument's name otherwise, and the kernel widens the word
// back. A double has no such word. A 16-bit float would arrive as its value converted to an integer slot
// that the kernel reads as 16-bit bits: another number.
std::string add_scalar_arg(TransformPlan& plan, const std::string& name,
                           const analysis::TypeAnalysis& types) {
    const types::IType* type = types.get_outer_type(name);
    if (type == nullptr) {
        return "use of arg " + name + " has unknown type";
    }
    if (type->type_id() != types::TypeID::Scalar) {
        return "use of arg " + name + " is not a scalar";
    }
    const types::PrimitiveType primitive = type->primitive_type();
    const bool checked_word =
        primitive == types::PrimitiveType::Int64 || primitive == types::PrimitiveType::UInt64;
    // The width test alone would refuse Int64 and UInt64 along with Double, so the two integers
    // are exempted by name. Narrower integers pass it without any exemption.
    if (passes::primitive_bit_width(primitive) > 32 && !checked_word) {
        return "use of arg " + name + " does not map to uint32_t";
    }
    // These two need a test of their own because at 16 bits they pass the width test above.
    if (primitive == types::PrimitiveType::Half || primitive == types::PrimitiveType::BFloat) {
        return "use of arg " + name + " is a 16-bit float scalar";
    }
    // The entry keeps the type as a plain pointer and does not own it, as a transfer argument
    // does.
    plan.scalar_args.push_back({type, name});
    return "";
}

}  // namespace

// Both bases receive the same map: one as the loop that is checked and tiled, the other as the
// node around which the copies are placed. They must stay the same object, or the copies would
// surround a different region from the one offloaded.
TenstorrentTransform::TenstorrentTransform(builder::StructuredKRELBuilder& builder,
                                           analysis::AnalysisManager& analysis_manager,
                                           scf::StructuredLoop& map, bool allow_dynamic_sizes)
    : OffloadTransform(map, allow_dynamic_sizes),
      TenstorrentOffloadingExpansion(builder, analysis_manager, map) {}

// Each base keeps its own report pointer, so both are set here; setting only one would silence the
// messages sent through the other. The explicit this-> is needed because the parameter hides the
// member.
void TenstorrentTransform::set_report(PassReportConsumer* report) {
    TenstorrentOffloadingExpansion::set_report(report);
    this->report = report;
}

// Gives every failed check the same ending. The reason reaches only the report, so without one a
// caller learns no more than that the plan is null.
std::unique_ptr<TransformPlan> TenstorrentTransform::refuse(const std::string& reason) {
    if (report != nullptr) {
        report->transform_impossible(this, reason);
    }
    return nullptr;
}

// The order of the checks matters: the sizes must be known to be complete before they are looked
// up, and the index depths must be counted before the buffers are added. A new check that relies
// on an earlier result belongs after it. The plan holds type pointers that it does not own, so it
// is meant to be used straight away, as apply and try_apply do.
std::unique_ptr<TransformPlan>
TenstorrentTransform::try_create_transform_plan(builder::StructuredKRELBuilder& builder,
                                                analysis::AnalysisManager& analysis_manager) {
    StructuredKREL& function = builder.subject();
    if (std::string reason = header_refusal(loop); !reason.empty()) {
        return refuse(reason);
    }
    auto& arguments_analysis = analysis_manager.get<analysis::ArgumentsAnalysis>();
    if (!arguments_analysis.inferred_types(analysis_manager, loop)) {
        return refuse("confusing arg types");
    }
    const Arguments& arguments = arguments_analysis.arguments(analysis_manager, loop);
    if (std::string reason = argument_kind_refusal(function, analysis_manager, loop, arguments);
        !reason.empty()) {
        return refuse(reason);
    }
    // The same allow_dynamic_sizes goes to this question and to the size query below; with
    // different values the answer would not describe the sizes that are then fetched.
    if (!arguments_analysis.argument_size_known(analysis_manager, loop, allow_dynamic_sizes)) {
        return refuse("transfer args not sized");
    }
    const Sizes sizes = arguments_analysis.argument_sizes(analysis_manager, loop, allow_dynamic_sizes);
    // Ensures that sizes.at(name) further down finds a non-null entry for each pointer argument;
    // at() throws on a missing name.
    if (std::string reason = unsized_transfer_arg_refusal(arguments, sizes); !reason.empty()) {
        return refuse(reason);
    }
    Dimensions dimensions;
    if (std::string reason = access_shape_refusal(analysis_manager, loop, arguments, dimensions);
        !reason.empty()) {
        return refuse(reason);
    }

    const auto& types = analysis_manager.get<analysis::TypeAnalysis>();
    auto plan = std::make_unique<TransformPlan>();
    plan->tile_size = kTileSize;
    for (const auto& [name, argument] : arguments) {
        const std::string reason =
            argument.is_ptr ? add_transfer_arg(*plan, name, argument, sizes.at(name), types, dimensions)
                            : add_scalar_arg(*plan, name, types);
        // Returning here also discards the arguments gathered so far, since the unique_ptr
        // destroys the half-built plan.
        if (!reason.empty()) {
            return refuse(reason);
        }
    }
    const auto& locals = arguments_analysis.locals(analysis_manager, loop);
    plan->locals.assign(locals.begin(), locals.end());
    // Sorting makes the body check and the plan independent of the order in which the analysis
    // yields the locals, so a refusal reads the same on every run.
    std::sort(plan->locals.begin(), plan->locals.end());
    if (std::string reason = kernel_body_refusal(function, loop, plan->locals); !reason.empty()) {
        return refuse(reason);
    }
    // The application tiles after it has placed the copies, and the tiling itself tests nothing then.
    if (!transformations::LoopTiling(loop, kTileSize).can_be_applied(builder, analysis_manager)) {
        return refuse("cannot be tiled");
    }
    // Reported only after the last check, so a single planning run reports either one refusal or
    // one success, never both.
    if (report != nullptr) {
        report->transform_possible(this);
    }
    return plan;
}

// A loop that is no map is a misuse by the caller and raises an exception, unlike a map that fails
// a check, which is an ordinary refusal.
void TenstorrentTransform::require_map() const {
    if (loop.element_type() != ElementType_Map) {
        throw transformations::InvalidTransformationDescriptionException(
            "TenstorrentTransform: can only offload Map nodes.");
    }
}

// Builds a complete plan and throws it away. A later apply plans again, so the checks run twice
// and the report hears the outcome twice; try_apply does both steps with one plan.
bool TenstorrentTransform::can_be_applied(builder::StructuredKRELBuilder& builder,
                                          analysis::AnalysisManager& analysis_manager) {
    require_map();
    return try_create_transform_plan(builder, analysis_manager) != nullptr;
}

// Takes ownership of the plan and changes the function. The plan must have been made for the loop
// in its present state, because the checks are not repeated here.
void TenstorrentTransform::apply_plan(builder::StructuredKRELBuilder& builder,
                                      analysis::AnalysisManager& analysis_manager,
                                      std::unique_ptr<TransformPlan> plan) {
    // Asked here as well because try_apply arrives without having asked it.
    require_map();
    // This is where a refusal during apply becomes an exception: apply hands over the null plan
    // unexamined.
    if (plan == nullptr) {
        throw transformations::InvalidTransformationException(
            "TenstorrentTransform: the map cannot be offloaded");
    }
    transformations::LoopTiling tiling(loop, plan->tile_size);
    // Fetched before the copies are placed, so a loop without a parent sequence raises its
    // exception while the function is still unchanged.
    scf::Sequence& parent = require_parent_scope();
    create_offloaded_memory_handling(plan->transfer_args);

    // The tiling hands the loop's schedule to the tile map it puts around it.
    scf::ScheduleType device_schedule = ScheduleType_Tenstorrent_Device::create();
    // The property goes on the schedule before the loop receives it, so the tile map inherits it
    // together with the schedule.
    if (force_synchronous()) {
        device_schedule.set_property("blocking", "true");
    }
    builder.update_schedule_type(loop, device_schedule);
    // Must be read after the copies are placed, since the blocks put before the loop shift it: a
    // loop at position 3 with two buffers now stands at 5. The tile map will take over this
    // position.
    const int index = parent.index(loop);
    // Splits the loop in two. For 2500 iterations the outer map starts tiles at 0, 1024 and 2048,
    // and the original loop object becomes the inner loop over the elements of one tile.
    tiling.apply(builder, analysis_manager);
    // Has to follow the tiling. Set earlier, this schedule would be the one handed to the tile
    // map, and the device schedule would be lost.
    builder.update_schedule_type(loop, ScheduleType_Tenstorrent::create());
    // Confirms that the loop's former position now holds a map, as the tile map should stand
    // there.
    if (parent.at(static_cast<std::size_t>(index)).element_type() != ElementType_Map) {
        throw InvalidKRELException("dyn_cast: element is not of the requested type");
    }
    if (report != nullptr) {
        report->transform_applied(this);
    }
}

// Throws when the map is refused; try_apply is the variant that answers false instead.
void TenstorrentTransform::apply(builder::StructuredKRELBuilder& builder,
                                 analysis::AnalysisManager& analysis_manager) {
    require_map();
    apply_plan(builder, analysis_manager, try_create_transform_plan(builder, analysis_manager));
}

bool TenstorrentTransform::try_apply(builder::StructuredKRELBuilder& builder,
                                     analysis::AnalysisManager& analysis_manager) {
    std::unique_ptr<TransformPlan> plan = try_create_transform_plan(builder, analysis_manager);
    if (plan == nullptr) {
        return false;
    }
    apply_plan(builder, analysis_manager, std::move(plan));
    return true;
}

// nlohmann::json reads a list of pairs that each begin with a string as an object, so the subgraph
// becomes {"0": {"element_id": 7, "type": "map"}} for a loop with id 7. The loop is identified by
// that id alone, so the record is useful only with a function in which the id still denotes the
// same loop.
void TenstorrentTransform::to_json(nlohmann::json& j) const {
    j["transformation_type"] = name();
    j["subgraph"] = {{"0", {{"element_id", static_cast<std::uint64_t>(loop.element_id())}, {"type", "map"}}}};
    j["parameters"] = {{"force_synchronous", force_synchronous()},
                       {"allow_dynamic_sizes", allow_dynamic_sizes}};
}

types::StorageType TenstorrentTransform::local_device_storage_type() {
    return StorageType_Tenstorrent_Local;
}

// A device buffer is described by its size and its page size together, so this form throws
// whatever it is given. The overload that also takes a page size is the one to call.
types::StorageType TenstorrentTransform::global_device_storage_type(sym::Expression) {
    throw Traced<std::runtime_error>("Global memory always requires page size on Tenstorrent");
}

// The schedule of the inner loop, the same one apply_plan sets after tiling; the outer tile map
// carries ScheduleType_Tenstorrent_Device instead.
scf::ScheduleType TenstorrentTransform::transformed_schedule_type() {
    return ScheduleType_Tenstorrent::create();
}

std::string TenstorrentTransform::copy_prefix() {
    return std::string(TENSTORRENT_DEVICE_CONTAINER_PREFIX);
}

// Names the function's root sequence as the parent of the new block, so the given block is
// expected to stand directly in the root.
void TenstorrentTransform::setup_device(builder::StructuredKRELBuilder& builder, scf::Block& block) {
    builder.add_block_before(builder.subject().root(), block);
}

void TenstorrentTransform::teardown_device(builder::StructuredKRELBuilder&, scf::Block&) {}

// Has no page size to offer, so it ends in the exception of the one-argument
// global_device_storage_type and adds nothing.
void TenstorrentTransform::add_device_buffer(builder::StructuredKRELBuilder&, std::string, std::string,
                                             sym::Expression size) {
    global_device_storage_type(std::move(size));
}

// The qualified call picks the expansion's version, which also takes a node; passing the loop
// gives the transfer node the loop's debug information. The other wrappers below work the same
// way.
void TenstorrentTransform::allocate_device_arg(builder::StructuredKRELBuilder& builder, scf::Block& block,
                                               std::string host, std::string device, sym::Expression size,
                                               sym::Expression page_size) {
    TenstorrentOffloadingExpansion::allocate_device_arg(
        builder, loop, block, std::move(host), std::move(device), std::move(size), std::move(page_size));
}

void TenstorrentTransform::deallocate_device_arg(builder::StructuredKRELBuilder& builder, scf::Block& block,
                                                 std::string device, sym::Expression size,
                                                 sym::Expression page_size) {
    TenstorrentOffloadingExpansion::deallocate_device_arg(builder, loop, block, std::move(device),
                                                          std::move(size), std::move(page_size));
}

void TenstorrentTransform::copy_to_device(builder::StructuredKRELBuilder& builder, std::string host,
                                          std::string device, sym::Expression size, sym::Expression page_size,
                                          scf::Block& block) {
    TenstorrentOffloadingExpansion::copy_to_device(builder, loop, std::move(host), std::move(device),
                                                   std::move(size), std::move(page_size), block);
}

// The expansion expects the block before the page size, the reverse of the order here. Size and
// page size share one type, so the compiler would not notice if those two were swapped.
void TenstorrentTransform::copy_to_device_with_allocation(builder::StructuredKRELBuilder& builder,
                                                          std::string host, std::string device,
                                                          sym::Expression size, sym::Expression page_size,
                                                          scf::Block& block) {
    TenstorrentOffloadingExpansion::copy_to_device_with_allocation(
        builder, loop, std::move(host), std::move(device), std::move(size), block, std::move(page_size));
}

void TenstorrentTransform::copy_from_device(builder::StructuredKRELBuilder& builder, scf::Block& block,
                                            std::string host, std::string device, sym::Expression size,
                                            sym::Expression page_size) {
    TenstorrentOffloadingExpansion::copy_from_device(builder, loop, block, std::move(host), std::move(device),
                                                     std::move(size), std::move(page_size));
}

void TenstorrentTransform::copy_from_device_with_free(builder::StructuredKRELBuilder& builder,
                                                      scf::Block& block, std::string host, std::string device,
                                                      sym::Expression size, sym::Expression page_size) {
    TenstorrentOffloadingExpansion::copy_from_device(builder, loop, block, std::move(host), std::move(device),
                                                     std::move(size), std::move(page_size));
}

// Returns the reason for the first pointer argument, in name order, whose size is absent or null,
// and an empty string when there is none. Scalars are passed over, as they need no buffer.
std::string unsized_transfer_arg_refusal(const std::map<std::string, analysis::RegionArgument>& arguments,
                                         const std::unordered_map<std::string, sym::Expression>& sizes) {
    for (const auto& [name, argument] : arguments) {
        if (!argument.is_ptr) {
            continue;
        }
        const auto size = sizes.find(name);
        if (size == sizes.end() || size->second.is_null()) {
            return "transfer arg " + name + " not sized";
        }
    }
    return "";
}

// Walks the tree with a queue and accepts nothing but blocks and sequences of them, at any depth.
// This is stricter than a search for loops: any other kind of node also gives false. Called on a
// loop itself it returns false at once, so pass the loop's body; an empty sequence gives true.
bool has_no_nested_loops(const scf::ControlFlowNode& node) {
    std::deque<const scf::ControlFlowNode*> work{&node};
    while (!work.empty()) {
        const scf::ControlFlowNode* next = work.front();
        work.pop_front();
        if (next == nullptr) {
            return false;
        }
        if (next->element_type() == ElementType_Block) {
            continue;
        }
        if (next->element_type() != ElementType_Sequence) {
            return false;
        }
        // The cast is valid because the element type was just found to be a sequence.
        const auto& sequence = static_cast<const scf::Sequence&>(*next);
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            work.push_back(&sequence.at(i));
        }
    }
    return true;
}

}  // namespace krel::tenstorrent
