/*
 * Records nested, timed scopes as a tree and prints it as indented text. enter_scope moves
 * current_ down to a new node and exit_scope moves it back to the parent, so scopes close in
 * reverse order of opening, and counters go to the innermost open one. Each node is owned by its
 * parent's children or by roots_; parent and current_ are plain pointers into that tree. report
 * walks it depth first and consults custom_print_node before printing a node.
 */
#include "krel/statistics/hierarchical_statistics.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace krel::passes {

std::uint64_t HierarchicalStatistics::Node::duration_ms() const {
    const auto until =
        end == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : end;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - start).count();
    // Without the clamp, a negative count would become a huge unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

HierarchicalStatistics::Node* HierarchicalStatistics::enter_scope(const std::string& name,
                                                                  const std::string& category) {
    auto node = std::make_unique<Node>();
    node->category = category;
    node->name = name;
    node->parent = current_;
    node->start = std::chrono::system_clock::now();
    // Taken before the move below, which leaves node empty.
    Node* raw = node.get();
    (current_ != nullptr ? current_->children : roots_).push_back(std::move(node));
    current_ = raw;
    // Stays valid as siblings are added, because the vectors hold pointers to nodes and not the
    // nodes themselves; clear() ends its life.
    return raw;
}

void HierarchicalStatistics::exit_scope() {
    if (current_ == nullptr) {
        return;
    }
    current_->end = std::chrono::system_clock::now();
    current_ = current_->parent;
}

void HierarchicalStatistics::set_metric(const std::string& key, std::uint64_t value) {
    if (current_ != nullptr) {
        current_->metrics[key] = value;
    }
}

void HierarchicalStatistics::add_metric(const std::string& key, std::uint64_t value) {
    if (current_ != nullptr) {
        // A new counter starts at zero: adding 2 and then 3 gives 5, where set_metric would leave
        // 3.
        current_->metrics[key] += value;
    }
}

void HierarchicalStatistics::clear() {
    roots_.clear();
    // The node it pointed to has just been destroyed with the roots.
    current_ = nullptr;
}

std::string HierarchicalStatistics::report(const std::string& title) {
    if (roots_.empty()) {
        return "";
    }
    std::ostringstream out;
    out << title << "\n";
    for (const auto& root : roots_) {
        print_node(out, *root, 0);
    }
    return out.str();
}

void HierarchicalStatistics::print_node(std::ostream& out, const Node& node, int depth) {
    // Asked before anything is printed, so that the hook can put its own text in place of the
    // node's line.
    const int decision = custom_print_node(out, node, depth);
    if (decision == 2) {
        return;
    }
    print_node_self(out, node, depth);
    if (decision == 1) {
        return;
    }
    for (const auto& child : node.children) {
        print_node(out, *child, depth + 1);
    }
}

void HierarchicalStatistics::print_node_self(std::ostream& out, const Node& node, int depth) {
    out << std::string(static_cast<std::size_t>(depth + 1) * 2, ' ') << node.category << " " << node.name
        << "  " << node.duration_ms() << " ms  ";
    if (!node.metrics.empty()) {
        // Copied and sorted because the unordered map has no fixed order; counters b=2 and a=1
        // print as [a=1, b=2].
        std::vector<std::pair<std::string, std::uint64_t>> metrics(node.metrics.begin(), node.metrics.end());
        std::sort(metrics.begin(), metrics.end());
        out << "  [";
        for (std::size_t i = 0; i < metrics.size(); ++i) {
            out << (i == 0 ? "" : ", ") << metrics[i].first << "=" << metrics[i].second;
        }
        out << "]";
    }
    out << "\n" << std::flush;
}

int HierarchicalStatistics::custom_print_node(std::ostream&, const Node&, int) {
    return 0;
}

}  // namespace krel::passes
