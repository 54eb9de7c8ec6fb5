#include "krel/analysis/dominance_analysis.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"

namespace krel::analysis {

DominanceAnalysis::DominanceAnalysis(StructuredKREL& krel) : Analysis(krel) {}

DominanceAnalysis::~DominanceAnalysis() = default;

void DominanceAnalysis::run(AnalysisManager& manager) {
    dom_tree_.clear();
    pdom_tree_.clear();
    dom_order_.clear();
    pdom_order_.clear();
    Users& users = manager.get<Users>();
    if (users.source_ == nullptr) {
        return;
    }
    dom_tree_ = graph::dominator_tree(users.graph_, users.source_->vertex());
    pdom_tree_ = graph::post_dominator_tree(users.graph_);
    dom_order_ = number(dom_tree_);
    pdom_order_ = number(pdom_tree_);
}

DominanceAnalysis::Intervals
DominanceAnalysis::number(const std::unordered_map<graph::Vertex, graph::Vertex>& tree) {
    std::unordered_map<graph::Vertex, std::vector<graph::Vertex>> children;
    std::vector<graph::Vertex> roots;
    for (const auto& [vertex, parent] : tree) {
        if (parent == nullptr) {
            roots.push_back(vertex);
        } else {
            children[parent].push_back(vertex);
        }
    }
    // Iterative, since a straight-line function makes a chain as deep as it is long. Vertices that do not
    // reach the root are roots of trees of their own, so their intervals meet no other tree's.
    Intervals order;
    order.reserve(tree.size());
    std::size_t clock = 0;
    std::vector<std::pair<graph::Vertex, std::size_t>> stack;
    for (graph::Vertex root : roots) {
        stack.emplace_back(root, 0);
        order[root].first = clock++;
        while (!stack.empty()) {
            auto& [vertex, next] = stack.back();
            const auto found = children.find(vertex);
            if (found != children.end() && next < found->second.size()) {
                graph::Vertex child = found->second[next++];
                order[child].first = clock++;
                stack.emplace_back(child, 0);
                continue;
            }
            order[vertex].second = clock++;
            stack.pop_back();
        }
    }
    return order;
}

bool DominanceAnalysis::encloses(const Intervals& order, const User& a, const User& b) {
    // A user of another use graph fails whichever side it is on.
    const auto& outer = order.at(a.vertex());
    const auto& inner = order.at(b.vertex());
    return outer.first < inner.first && inner.second < outer.second;
}

bool DominanceAnalysis::dominates(const User& a, const User& b) const {
    return encloses(dom_order_, a, b);
}

bool DominanceAnalysis::post_dominates(const User& a, const User& b) const {
    return encloses(pdom_order_, a, b);
}

}  // namespace krel::analysis
