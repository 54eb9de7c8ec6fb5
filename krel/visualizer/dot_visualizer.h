// Draws a function as a Graphviz DOT graph for people to look at: every structured element with an
// inside becomes a cluster, consecutive elements of a sequence are joined between the clusters, and
// blocks and states show their data-flow graphs with labelled memlets. Every name and expression is
// escaped, so whatever the IR holds the file stays a valid graph.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <string>

#include "krel/ir/element.h"
#include "krel/visualizer/visualizer.h"

namespace krel::visualizer {

class DotVisualizer : public Visualizer {
public:
    // One drawn element that its neighbours in a sequence are joined to.
    struct ChainElem {
        // Recorded only; the drawing never reads it.
        const Element* element;
        // The DOT node edges attach to.
        std::string anchor;
        // The cluster edges are clipped at; empty for an element drawn as a plain node.
        std::string cluster;
    };

    // One open body (the root, a case, a loop body): its chains never cross into another body.
    struct ChainScope {
        std::optional<ChainElem> current;
        std::optional<ChainElem> previous;
    };

    // Ready to draw: one empty scope, element ids shown in the labels.
    explicit DotVisualizer(const Function& function);

    // Escapes the text for a double-quoted DOT string, after the base's replacements.
    std::string expression(std::string text) override;

    void visualizeKREL(const KREL& ir) override;
    void visualizeStructuredKREL(const StructuredKREL& ir) override;
    void visualizeBlock(const StructuredKREL& ir, const structured_control_flow::Block& node) override;
    void visualizeAssignmentBlock(const StructuredKREL& ir,
                                  const structured_control_flow::AssignmentBlock& node) override;
    void visualizeSequence(const StructuredKREL& ir, const structured_control_flow::Sequence& node) override;
    void visualizeIfElse(const StructuredKREL& ir, const structured_control_flow::IfElse& node) override;
    void visualizeWhile(const StructuredKREL& ir, const structured_control_flow::While& node) override;
    void visualizeFor(const StructuredKREL& ir, const structured_control_flow::For& node) override;
    void visualizeReturn(const StructuredKREL& ir, const structured_control_flow::Return& node) override;
    void visualizeBreak(const StructuredKREL& ir, const structured_control_flow::Break& node) override;
    void visualizeContinue(const StructuredKREL& ir, const structured_control_flow::Continue& node) override;
    void visualizeMap(const StructuredKREL& ir, const structured_control_flow::Map& node) override;
    void visualizeReduce(const StructuredKREL& ir, const structured_control_flow::Reduce& node) override;
    // Draws the nodes in topological order, each followed by the memlets entering it, inside the cluster
    // "cluster_" + id that the caller has opened, and registers the graph's owner with the first node as
    // anchor (id itself, drawn as an invisible point, for an empty graph).
    void visualizeDataFlowGraph(const std::string& id, const data_flow::DataFlowGraph& graph) override;

    // Opens a scope for one body and returns the number of scopes.
    std::int64_t enter_scope();
    // Closes the body's scope; std::logic_error for the first scope, which stays.
    void exit_scope();
    // The element becomes the current one of the current scope, the one before it the previous one.
    void register_chain_elem(const Element& element, const std::string& anchor, const std::string& cluster);

    // Draws the function and writes the DOT text to *path (used as it is), or, for a null path, to
    // "<name>.dot" in the working directory with the name sanitised like the graph name, so that it
    // names a file in that directory. Missing parent directories are created (their failure throws). A
    // file that cannot be opened or written is reported on standard error, without an exception.
    static void writeToFile(const Function& function, const std::filesystem::path* path);
    static void writeToFile(const Function& function, const std::filesystem::path& path);
    // The same file, for callers whose user asked for it: a file that cannot be opened or written is a
    // std::runtime_error naming the path.
    static void writeToFileOrThrow(const Function& function, const std::filesystem::path& path);
    // The drawing as text, as the files hold it.
    static std::string dot_text(const Function& function);

protected:
    std::list<ChainScope> chain_scopes_;
    bool show_element_ids_;

private:
    // "subgraph cluster_<id> {", one level deeper, then the cluster's style and the start of its label
    // (the element id when shown); the caller writes the label text and ends it with end_label.
    void begin_cluster(const std::string& id, const std::string& id_prefix, std::uint64_t element_id);
    void end_label();
    void close_cluster();
    void write_anchor_point(const std::string& id);
    // The cluster of a loop: its label (`label`, then the header of a counted loop), its anchor point and
    // its body drawn in a scope of its own.
    void visualize_loop(const StructuredKREL& ir, const std::string& id, const Element& loop,
                        const std::string& label, const structured_control_flow::StructuredLoop* counted,
                        const structured_control_flow::Sequence& body);
    void write_memlet(const data_flow::Memlet& memlet, const std::string& destination_id,
                      bool unexpected_connector);
};

}  // namespace krel::visualizer
