#include "krel/transformations/replayer.h"

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/traced_exception.h"
#include "krel/transformations/einsum_extend.h"
#include "krel/transformations/einsum_lift.h"
#include "krel/transformations/einsum_promotion.h"
#include "krel/transformations/einsum_to_dot.h"
#include "krel/transformations/einsum_to_gemm.h"
#include "krel/transformations/gpu_loop_reordering.h"
#include "krel/transformations/in_local_storage.h"
#include "krel/transformations/local_storage.h"
#include "krel/transformations/loop_distribute.h"
#include "krel/transformations/loop_interchange.h"
#include "krel/transformations/loop_peeling.h"
#include "krel/transformations/loop_shift.h"
#include "krel/transformations/loop_skewing.h"
#include "krel/transformations/loop_split.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/map_collapse.h"
#include "krel/transformations/multi_level_tiling.h"
#include "krel/transformations/omp_transform.h"
#include "krel/transformations/out_local_storage.h"
#include "krel/transformations/tile_fusion.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"
#include "krel/transformations/unroll_transform.h"
#include "krel/transformations/vectorize_transform.h"
#include "symcore/errors.h"

namespace krel::transformations {

namespace {

using ReplayEntry = ReplayFunction;

struct ReplayRow {
    std::string_view name;
    ReplayEntry replay;
};

// In the order the names are tested, before the registered rows. Rows of classes not built yet answer
// "Unknown transformation".
constexpr std::array kReplayTable{
    ReplayRow{"LoopTiling", &replay_as<LoopTiling>},
    ReplayRow{"MapCollapse", &replay_as<MapCollapse>},
    ReplayRow{"MultiLevelTiling", &replay_as<MultiLevelTiling>},
    ReplayRow{"LoopDistribute", &replay_as<LoopDistribute>},
    ReplayRow{"LoopInterchange", &replay_as<LoopInterchange>},
    ReplayRow{"OutLocalStorage", &replay_as<OutLocalStorage>},
    ReplayRow{"InLocalStorage", &replay_as<InLocalStorage>},
    ReplayRow{"TileFusion", &replay_as<TileFusion>},
    ReplayRow{"LoopSkewing", &replay_as<LoopSkewing>},
    ReplayRow{"LoopShift", &replay_as<LoopShift>},
    ReplayRow{"LoopSplit", &replay_as<LoopSplit>},
    ReplayRow{"OMPTransform", &replay_as<OMPTransform>},
    ReplayRow{"LoopPeeling", &replay_as<LoopPeeling>},
    ReplayRow{"VectorizeTransform", &replay_as<VectorizeTransform>},
    ReplayRow{"UnrollTransform", &replay_as<UnrollTransform>},
    ReplayRow{"GPULoopReordering", &replay_as<GPULoopReordering>},
    ReplayRow{"EinsumLift", &replay_as<EinsumLift>},
    ReplayRow{"EinsumExtend", &replay_as<EinsumExtend>},
    // The promotion writes its own name; "EinsumExpand" is the name other producers of sequences use.
    ReplayRow{"EinsumExpand", &replay_as<EinsumPromotion>},
    ReplayRow{"EinsumPromotion", &replay_as<EinsumPromotion>},
    ReplayRow{"Einsum2Dot", &replay_as<Einsum2Dot>},
    ReplayRow{"Einsum2Gemm", &replay_as<Einsum2Gemm>},
    ReplayRow{"LocalStorage", &replay_as<LocalStorage>},
};

// The rows registered at start-up, in the order they came.
struct RegisteredRows {
    std::mutex mutex;
    std::vector<std::pair<std::string, ReplayEntry>> rows;
};

RegisteredRows& registered_rows() {
    static RegisteredRows rows;
    return rows;
}

ReplayEntry built_in_row(std::string_view name) {
    for (const ReplayRow& row : kReplayTable) {
        if (row.name == name) {
            return row.replay;
        }
    }
    return nullptr;
}

ReplayEntry registered_row(std::string_view name) {
    RegisteredRows& registered = registered_rows();
    const std::lock_guard<std::mutex> lock(registered.mutex);
    for (const auto& [row_name, replay] : registered.rows) {
        if (row_name == name) {
            return replay;
        }
    }
    return nullptr;
}

// The row of the entry's name, or the error the entry gets; the whole array is checked this way before
// anything is built.
ReplayEntry row_of(const nlohmann::json& entry) {
    // An entry that is no object gets the library's own type error from the const lookup.
    const nlohmann::json& name = entry.is_object() ? required_member(entry, "transformation_type", "Replayer")
                                                   : entry["transformation_type"];
    if (name.is_string()) {
        const auto& text = name.get_ref<const std::string&>();
        if (ReplayEntry replay = built_in_row(text); replay != nullptr) {
            return replay;
        }
        if (ReplayEntry replay = registered_row(text); replay != nullptr) {
            return replay;
        }
    }
    // A name of another JSON type fails here with the library's "type must be string" error.
    throw InvalidTransformationDescriptionException("Unknown transformation: " + name.get<std::string>());
}

// The JSON text of a value for a message, cut short.
std::string shown_json(const nlohmann::json& value) {
    const std::string text = value.dump();
    return text.size() <= 200 ? text : text.substr(0, 200) + "...";
}

// The members every description shares, checked before a row reads them: a subgraph of the wrong kind
// would otherwise fail with the JSON library's type error, which names no member.
void check_entry_shape(const nlohmann::json& entry, const std::string& named) {
    const auto refuse = [&](const std::string& problem) {
        throw InvalidTransformationDescriptionException("Replayer: " + named + ": " + problem);
    };
    // A null member is one the row does without.
    const auto found = entry.find("subgraph");
    if (found != entry.end() && !found->is_null()) {
        if (!found->is_object()) {
            refuse("\"subgraph\" must be an object of nodes by their slot (\"0\": {\"element_id\": ...}), "
                   "found " +
                   std::string(found->type_name()) + " " + shown_json(*found));
        }
        for (const auto& [slot, node] : found->items()) {
            if (!node.is_object()) {
                refuse("subgraph node \"" + slot + "\" must be an object, found " + node.type_name() + " " +
                       shown_json(node));
            }
            const auto id = node.find("element_id");
            // Numbers and booleans the rows judge themselves, negative ones and fractions included.
            if (id != node.end() && !id->is_number() && !id->is_boolean()) {
                refuse("\"element_id\" of subgraph node \"" + slot +
                       "\" must be an unsigned integer, found " + id->type_name() + " " + shown_json(*id));
            }
        }
    }
    const auto parameters = entry.find("parameters");
    if (parameters != entry.end() && !parameters->is_null() && !parameters->is_object()) {
        refuse("\"parameters\" must be an object, found " + std::string(parameters->type_name()) + " " +
               shown_json(*parameters));
    }
}

void replay_checked(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                    const nlohmann::json& transformations, bool skip_if_not_applicable) {
    std::size_t index = 0;
    for (const nlohmann::json& entry : transformations) {
        const ReplayEntry replay = row_of(entry);
        const std::string named =
            "entry " + std::to_string(index) + " (" + entry["transformation_type"].get<std::string>() + ")";
        check_entry_shape(entry, named);
        try {
            replay(builder, analysis_manager, entry, skip_if_not_applicable);
        } catch (const nlohmann::json::type_error& error) {
            // A parameter of another JSON kind than its row reads: the parameters are shown, since the
            // library's error names the kinds only.
            const auto parameters = entry.find("parameters");
            throw InvalidTransformationDescriptionException(
                "Replayer: " + named + ": a parameter is of the wrong kind (" + error.what() + ")" +
                (parameters != entry.end() ? " in \"parameters\" " + shown_json(*parameters)
                                           : std::string()));
        } catch (const symcore::SymEngineException& error) {
            // The readers refuse every parameter the symbolic core would fail on; should one still reach
            // it, the entry is named rather than an arithmetic error of the core.
            throw InvalidTransformationDescriptionException(
                "Replayer: entry " + std::to_string(index) + " (" +
                entry["transformation_type"].get_ref<const std::string&>() + "): " + error.what());
        }
        analysis_manager.invalidate_all();
        ++index;
    }
}

}  // namespace

bool register_replay_row(const std::string& name, ReplayFunction replay) {
    if (built_in_row(name) != nullptr) {
        return false;
    }
    RegisteredRows& registered = registered_rows();
    const std::lock_guard<std::mutex> lock(registered.mutex);
    for (const auto& row : registered.rows) {
        if (row.first == name) {
            return false;
        }
    }
    registered.rows.emplace_back(name, replay);
    return true;
}

void Replayer::replay(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                      const nlohmann::json& transformations, bool skip_if_not_applicable, std::size_t) const {
    if (!transformations.is_array()) {
        throw Traced<std::runtime_error>("Transformation data must be an array.");
    }
    if (transformations.empty()) {
        return;
    }
    for (const nlohmann::json& entry : transformations) {
        row_of(entry);
    }
    if (transformations.size() > kMaxReplayEntries) {
        throw InvalidTransformationDescriptionException(
            "Transformation data holds " + std::to_string(transformations.size()) +
            " entries; a sequence holds at most " + std::to_string(kMaxReplayEntries) + ".");
    }
    {
        // The dry run: the clone carries the program's assumptions too, so that every test answers as it
        // will on the program.
        std::unique_ptr<StructuredKREL> clone = builder.subject().clone();
        builder::StructuredKRELBuilder clone_builder(*clone);
        clone_builder.copy_assumptions(builder.subject());
        analysis::AnalysisManager clone_manager(*clone, analysis_manager.assumptions());
        replay_checked(clone_builder, clone_manager, transformations, skip_if_not_applicable);
    }
    replay_checked(builder, analysis_manager, transformations, skip_if_not_applicable);
}

}  // namespace krel::transformations
