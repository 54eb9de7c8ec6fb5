// Rewrites that need dependence analyses, applied to a whole corpus: an analysis of the corpus function
// covers every nest, and each rewrite drops it, so rewriting nest after nest in place costs time
// quadratic in the number of nests. Instead each nest is built alone, exactly as it is in the corpus
// (same names, same slot), rewritten there with analyses of that nest only, and the rewritten nest
// replaces the corpus's one: its JSON read back into the corpus sequence with fresh element ids, and the
// containers the rewrite added declared in the corpus too.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>

#include "krel/testing/loop_nest_corpus.h"

namespace krel::transformations::testing {

// The rewrite of the nest (child 0 of the root of a function of its own); how many rewrites it applied.
using AloneRewrite = std::function<int(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                                       structured_control_flow::Sequence& nest)>;

namespace isolated {

inline void collect_ids(const nlohmann::json& j, std::map<std::uint64_t, std::uint64_t>& ids,
                        builder::StructuredKRELBuilder& b) {
    if (j.is_object()) {
        const auto id = j.find("element_id");
        if (id != j.end() && id->is_number_unsigned() && ids.count(id->get<std::uint64_t>()) == 0) {
            ids[id->get<std::uint64_t>()] = b.new_element_id();
        }
    }
    if (j.is_structured()) {
        for (const nlohmann::json& child : j) {
            collect_ids(child, ids, b);
        }
    }
}

// Every element id, and the memlet ends that name them, through the table.
inline void renumber(nlohmann::json& j, const std::map<std::uint64_t, std::uint64_t>& ids) {
    if (j.is_object()) {
        for (const char* key : {"element_id", "src", "dst"}) {
            const auto found = j.find(key);
            if (found != j.end() && found->is_number_unsigned()) {
                const auto mapped = ids.find(found->get<std::uint64_t>());
                if (mapped != ids.end()) {
                    *found = mapped->second;
                }
            }
        }
    }
    if (j.is_structured()) {
        for (nlohmann::json& child : j) {
            renumber(child, ids);
        }
    }
}

}  // namespace isolated

// Nest `index` of the corpus rebuilt alone, rewritten, and put back whenever its JSON changed (a refusal
// that changed it then shows in the corpus too); the rewrite's count.
inline int rewrite_alone(builder::StructuredKRELBuilder& b, structured_control_flow::Sequence& nest,
                         const krel::testing::loop_nests::LoopNest& loop_nest, std::size_t index,
                         const AloneRewrite& rewrite) {
    namespace scf = structured_control_flow;
    auto alone = krel::testing::loop_nests::build_corpus("alone", {loop_nest}, index);
    serializer::JSONSerializer serializer;
    nlohmann::json before;
    serializer.serialize_node(before, alone->root().at(0));
    int applied = 0;
    {
        builder::StructuredKRELBuilder alone_builder(*alone);
        analysis::AnalysisManager alone_manager(*alone);
        applied = rewrite(alone_builder, alone_manager, static_cast<scf::Sequence&>(alone->root().at(0)));
    }
    nlohmann::json rewritten;
    serializer.serialize_node(rewritten, alone->root().at(0));
    if (rewritten == before) {
        return applied;
    }
    for (const auto& [name, type] : alone->containers()) {
        if (!b.subject().exists(name)) {
            b.add_container(name, type, false, false);
        }
    }
    std::map<std::uint64_t, std::uint64_t> ids;
    isolated::collect_ids(rewritten, ids, b);
    isolated::renumber(rewritten, ids);
    b.remove_children(nest);
    serializer.json_to_sequence(rewritten, b, nest);
    return applied;
}

}  // namespace krel::transformations::testing
