// Texts of the loop analysis's records and of the whole analysis, so that tables state them compactly and
// a difference shows as a readable diff.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "program_fixture.h"

namespace krel::testing {

inline std::string render(const analysis::LocalLoopInfo& local) {
    static const char* const kinds[] = {"WHILE", "FOR", "MAP"};
    std::ostringstream out;
    out << "id=" << local.loop_id << " last=" << local.last_child_id << " level=" << local.loop_level << " "
        << kinds[local.type];
    if (local.is_elementwise) {
        out << " elementwise";
    }
    if (local.contains_non_perfectly_nested) {
        out << " nonperfect";
    }
    if (local.contains_side_effects) {
        out << " effects";
    }
    return out.str();
}

// The element id is left out: tables cannot know it. Flags appear only when set.
inline std::string render(const analysis::LoopInfo& info) {
    std::ostringstream out;
    out << "nest=" << info.loopnest_index << " level=" << info.loop_level << " loops=" << info.num_loops
        << " maps=" << info.num_maps << " fors=" << info.num_fors << " whiles=" << info.num_whiles
        << " depth=" << info.max_depth << " stack=" << info.map_stack_depth;
    if (info.is_perfectly_nested) {
        out << " nested";
    }
    if (info.is_perfectly_parallel) {
        out << " parallel";
    }
    if (info.is_elementwise) {
        out << " elementwise";
    }
    if (info.has_side_effects) {
        out << " effects";
    }
    return out.str();
}

inline std::string names(const Program& program, const std::vector<analysis::LoopAnalysis::Node*>& loops) {
    std::string text;
    for (const auto* loop : loops) {
        text += (text.empty() ? "" : " ") + program.name_of(loop);
    }
    return text;
}

// Everything the analysis holds, one line per loop in list order, then the top level.
inline std::string describe(const analysis::LoopAnalysis& analysis, const Program& program) {
    std::ostringstream out;
    for (analysis::LoopAnalysis::Node* loop : analysis.loops_in_pre_order()) {
        const analysis::LoopInfo info = analysis.loop_info(loop);
        out << program.name_of(loop) << " parent=" << program.name_of(analysis.parent_loop(loop))
            << " children=[" << names(program, analysis.children(loop)) << "] "
            << render(analysis.loop_info_local(loop)) << " | " << render(info)
            << (info.element_id == loop->element_id() ? "" : " WRONG-ID") << "\n";
    }
    out << "top=[" << names(program, analysis.outermost_loops()) << "] tree=" << analysis.loop_tree().size()
        << "\n";
    return out.str();
}

// A loop analysis run from scratch on the program as it is now.
inline std::string describe_fresh(Program& program) {
    analysis::AnalysisManager manager(program.function());
    return describe(manager.get<analysis::LoopAnalysis>(), program);
}

}  // namespace krel::testing
