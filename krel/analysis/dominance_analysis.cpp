#include "krel/analysis/dominance_analysis.h"

#include <cstdint>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"

namespace krel::analysis {

DominanceAnalysis::DominanceAnalysis(StructuredKREL& krel) : Analysis(krel) {}

DominanceAnalysis::~DominanceAnalysis() = default;

void DominanceAnalysis::run(AnalysisManager& manager) {
    dom_order_ = Intervals();
    pdom_order_ = Intervals();
    Users& users = manager.get<Users>();
    if (users.source_ == nullptr) {
        return;
    }
    const auto [dominators, post_dominators] =
        graph::dominator_and_post_dominator_numbers(users.graph_, users.source_->vertex());
    dom_order_ = number(dominators);
    pdom_order_ = number(post_dominators);
}

DominanceAnalysis::Intervals DominanceAnalysis::number(const graph::DominatorNumbers& tree) {
    // The children as lists threaded through two arrays over vertex numbers: a vector of children per
    // vertex cost an allocation for each. Only enclosure is asked of the numbers, so the order in which
    // siblings are numbered does not matter.
    constexpr std::uint32_t none = graph::DominatorNumbers::kNoParent;
    const auto n = static_cast<std::uint32_t>(tree.vertices.size());
    std::vector<std::uint32_t> first_child(n, none);
    std::vector<std::uint32_t> next_sibling(n, none);
    std::vector<std::uint32_t> roots;
    for (std::uint32_t v = 0; v < n; ++v) {
        const std::uint32_t parent = tree.parent[v];
        if (parent == none) {
            roots.push_back(v);
            continue;
        }
        next_sibling[v] = first_child[parent];
        first_child[parent] = v;
    }
    // Iterative, since a straight-line function makes a chain as deep as it is long. Vertices that do not
    // reach the root are roots of trees of their own, so their intervals meet no other tree's.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> interval(n);
    std::uint32_t clock = 0;
    // Each entry: a vertex and the next of its children to enter.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
    for (const std::uint32_t root : roots) {
        stack.emplace_back(root, first_child[root]);
        interval[root].first = clock++;
        while (!stack.empty()) {
            auto& [vertex, next] = stack.back();
            if (next != none) {
                const std::uint32_t child = next;
                next = next_sibling[child];
                interval[child].first = clock++;
                stack.emplace_back(child, first_child[child]);
                continue;
            }
            interval[vertex].second = clock++;
            stack.pop_back();
        }
    }
    Intervals order;
    order.reserve(n);
    for (std::uint32_t v = 0; v < n; ++v) {
        order.emplace(tree.vertices[v], interval[v]);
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
