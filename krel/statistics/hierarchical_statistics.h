// A tree of named, timed scopes with small counters, printed as an indented text report. Scopes opened
// while another is open become its children; subclasses decide per node how much of the tree to print.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace krel::passes {

class HierarchicalStatistics {
public:
    struct Node {
        std::string category;
        std::string name;
        std::chrono::system_clock::time_point start;
        // The zero time point while the scope is open.
        std::chrono::system_clock::time_point end;
        std::unordered_map<std::string, std::uint64_t> metrics;
        Node* parent = nullptr;
        std::vector<std::unique_ptr<Node>> children;

        // Whole milliseconds, truncated; for a scope still open, the time it has been open so far. A clock
        // set back while the scope ran gives 0.
        std::uint64_t duration_ms() const;
    };

    HierarchicalStatistics() = default;
    HierarchicalStatistics(const HierarchicalStatistics&) = delete;
    HierarchicalStatistics& operator=(const HierarchicalStatistics&) = delete;
    virtual ~HierarchicalStatistics() = default;

    // Opens a scope as a child of the current one (a new root when none is open) and makes it current.
    Node* enter_scope(const std::string& name, const std::string& category);
    // Closes the current scope; does nothing when none is open. Prefer StatisticsScope, which also closes
    // when the timed code throws.
    void exit_scope();

    // Counters of the current scope; without an open scope both do nothing.
    void set_metric(const std::string& key, std::uint64_t value);
    void add_metric(const std::string& key, std::uint64_t value);

    void clear();

    // The title line and every root with its subtree as the hook decides; "" when nothing was recorded.
    std::string report(const std::string& title);

    void print_node(std::ostream& out, const Node& node, int depth);
    // One line: indentation, category, name, duration and the counters in key order.
    static void print_node_self(std::ostream& out, const Node& node, int depth);

    const std::vector<std::unique_ptr<Node>>& roots() const { return roots_; }
    const Node* current() const { return current_; }

protected:
    // 0: print the node's line and its children; 1: the line only; 2: nothing more (the hook printed what
    // it wanted).
    virtual int custom_print_node(std::ostream& out, const Node& node, int depth);

private:
    std::vector<std::unique_ptr<Node>> roots_;
    Node* current_ = nullptr;
};

}  // namespace krel::passes
