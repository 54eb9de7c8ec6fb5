#include "krel/analysis/dominance_analysis.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"

namespace krel::analysis {

DominanceAnalysis::DominanceAnalysis(StructuredKREL& krel) : Analysis(krel) {}

DominanceAnalysis::~DominanceAnalysis() = default;

void DominanceAnalysis::run(AnalysisManager& manager) {
    dom_tree_.clear();
    pdom_tree_.clear();
    Users& users = manager.get<Users>();
    if (users.source_ == nullptr) {
        return;
    }
    dom_tree_ = graph::dominator_tree(users.graph_, users.source_->vertex());
    pdom_tree_ = graph::post_dominator_tree(users.graph_);
}

bool DominanceAnalysis::climbs_to(const std::unordered_map<graph::Vertex, graph::Vertex>& tree, const User& a,
                                  const User& b) {
    // A user of another use graph fails whichever side it is on.
    static_cast<void>(tree.at(a.vertex()));
    for (graph::Vertex current = tree.at(b.vertex()); current != nullptr; current = tree.at(current)) {
        if (current == a.vertex()) {
            return true;
        }
    }
    return false;
}

bool DominanceAnalysis::dominates(const User& a, const User& b) const {
    return climbs_to(dom_tree_, a, b);
}

bool DominanceAnalysis::post_dominates(const User& a, const User& b) const {
    return climbs_to(pdom_tree_, a, b);
}

}  // namespace krel::analysis
