/*
 * Adds loop figures to the description of a transformation and writes the collected history to a
 * file. annotate_loop_info follows the element ids of a description to loops of the IR, so it has
 * to run before the transformation changes them, as the apply template does. The finished
 * descriptions gather in history_, which save writes out.
 */
#include "krel/transformations/recorder.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"

namespace krel::transformations {

namespace {

// The casts fix the JSON number kind, signed for the nest index and unsigned for the id and the
// counts, whatever integer types LoopInfo uses.
nlohmann::json loop_info_json(const analysis::LoopInfo& info) {
    nlohmann::json j = nlohmann::json::object();
    j["loopnest_index"] = static_cast<std::int64_t>(info.loopnest_index);
    j["element_id"] = static_cast<std::uint64_t>(info.element_id);
    j["num_loops"] = static_cast<std::uint64_t>(info.num_loops);
    j["num_maps"] = static_cast<std::uint64_t>(info.num_maps);
    j["num_fors"] = static_cast<std::uint64_t>(info.num_fors);
    j["num_whiles"] = static_cast<std::uint64_t>(info.num_whiles);
    j["max_depth"] = static_cast<std::uint64_t>(info.max_depth);
    j["is_perfectly_nested"] = info.is_perfectly_nested;
    j["is_perfectly_parallel"] = info.is_perfectly_parallel;
    j["is_elementwise"] = info.is_elementwise;
    j["has_side_effects"] = info.has_side_effects;
    j["loop_level"] = static_cast<std::uint64_t>(info.loop_level);
    j["map_stack_depth"] = static_cast<std::uint64_t>(info.map_stack_depth);
    return j;
}

}  // namespace

// Starts as an array, so that saving an empty history writes [] and not null.
Recorder::Recorder() : history_(nlohmann::json::array()) {}

void Recorder::annotate_loop_info(nlohmann::json& description, builder::StructuredKRELBuilder& builder,
                                  analysis::AnalysisManager& analysis_manager) {
    auto& loops = analysis_manager.get<analysis::LoopAnalysis>();
    // A reference, so entries change in place: {"0": {"element_id": 7}} gains "loop_info" beside
    // the id when 7 is a loop.
    nlohmann::json& subgraph = description["subgraph"];
    // Iterating a null or a scalar visits nothing or the value itself; only objects with an id count.
    for (nlohmann::json& entry : subgraph) {
        if (!entry.is_object() || !entry.contains("element_id")) {
            continue;
        }
        // An id of the wrong JSON kind, such as a string, throws the library's type error here.
        const auto id = entry["element_id"].get<std::uint64_t>();
        Element* element = builder.find_element_by_id(id);
        if (element == nullptr) {
            continue;
        }
        // The three kinds listed are the ones for which the cast to StructuredLoop holds.
        switch (element->element_type()) {
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce:
            entry["loop_info"] = loop_info_json(
                loops.loop_info(static_cast<structured_control_flow::StructuredLoop*>(element)));
            break;
        default:
            break;
        }
    }
}

void Recorder::save(std::filesystem::path path) const {
    // Replaces the content of an existing file; missing directories are not created, so opening
    // fails then.
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) {
        throw Traced<std::runtime_error>("Failed to open file for saving transformations: " + path.string());
    }
    out << history_.dump(4);
    out.close();
}

}  // namespace krel::transformations
