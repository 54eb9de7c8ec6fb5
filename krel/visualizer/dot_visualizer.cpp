/*
 * Walks a function's IR and writes it as nested Graphviz clusters into the inherited stream_.
 * Structured elements open a cluster, write their label, draw their contents and register an
 * anchor node in the current chain scope; visualizeSequence then joins each newly registered
 * element to the one before it. Bodies of loops and cases get their own scope, so enter_scope and
 * exit_scope must stay paired. The unstructured form draws its states first and then the
 * transitions between them. Text from the IR is escaped before it enters a label, and the file
 * functions build the complete drawing before they open the target.
 */
#include "krel/visualizer/dot_visualizer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"

namespace krel::visualizer {

namespace cf = structured_control_flow;
namespace df = data_flow;

namespace {

// Text for a double-quoted DOT string. The DOT reader itself only knows \" inside quotes, but labels
// give every other backslash a meaning (\n, \l, \N, \G ...), so backslashes are doubled as well; a line
// feed becomes the label's line break, and other control characters are shown as \xNN so that each
// statement stays on one line.
std::string escape_label(const std::string& text, bool record) {
    // A tab, for example, is written as two backslashes and x09, which the label shows as \x09.
    // Bytes from 0x80 up pass through unchanged, so UTF-8 names survive.
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters below without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (byte < 0x20 || byte == 0x7F) {
            // The longest result is two backslashes, "x", two digits and the terminator: 6 bytes.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\\\x%02X", byte);
            escaped += hex;
        } else if (record && (c == '{' || c == '}' || c == '|' || c == '<' || c == '>')) {
            // Fields and ports of a record label.
            escaped += '\\';
            escaped += c;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string escape(const std::string& text) {
    return escape_label(text, false);
}
std::string escape_record(const std::string& text) {
    return escape_label(text, true);
}

// The function name with every run of characters other than ASCII letters, digits and "_" replaced by
// one "_": the graph name of a drawing and the default file name of a dump, which therefore names a
// file in the working directory.
std::string sanitized_graph_name(const std::string& name) {
    // "foo::bar<int>" becomes "foo_bar_int_". An underscore in the input is kept and ends a run,
    // so "a_:b" becomes "a__b". Different names can give the same result: "a:b" and "a.b" both
    // become "a_b".
    std::string result;
    bool in_run = false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // The range test comes first because isalnum depends on the locale and could accept bytes
        // above ASCII.
        if (byte < 0x80 && (std::isalnum(byte) || c == '_')) {
            result += c;
            in_run = false;
        } else if (!in_run) {
            result += '_';
            in_run = true;
        }
    }
    return result;
}

// A sanitised name is a bare DOT identifier unless it starts with a digit or is a keyword of the
// language (in any case); those are quoted, which they need no escaping for.
std::string graph_id(const std::string& name) {
    // DOT allows a graph without a name, and front() below needs at least one character.
    if (name.empty()) {
        return name;
    }
    // The comparison uses a lower-case copy while the name itself keeps its case: "Graph" comes
    // out quoted as "Graph", and "2mm" is quoted for its leading digit.
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::set<std::string> keywords = {"node", "edge", "graph", "digraph", "subgraph", "strict"};
    if (std::isdigit(static_cast<unsigned char>(name.front())) || keywords.count(lower) != 0) {
        return "\"" + name + "\"";
    }
    return name;
}

// True for the subset [0] alone; an empty subset, [0, 0] and a null entry all give false. The null
// test has to precede eq.
bool is_single_zero(const std::vector<symbolic::Expression>& subset) {
    return subset.size() == 1 && !subset[0].is_null() && symbolic::eq(subset[0], symbolic::integer(0));
}

bool is_fixed_connector(const std::string& connector) {
    return connector == "void" || connector == "ref" || connector == "deref";
}

// The access node at one end of a memlet whose connector there names the data side.
const df::AccessNode& access_node_at(const df::DataFlowNode& node, const std::string& connector) {
    // Connectors such as "void" stand for the container itself, so the label needs the container's
    // name, which an access node supplies. Any other kind of node with such a connector ends the
    // drawing with an exception.
    if (const auto* access = dynamic_cast<const df::AccessNode*>(&node)) {
        return *access;
    }
    throw InvalidKRELException("DotVisualizer: connector \"" + connector + "\" at node id" +
                               std::to_string(node.element_id()) + ", which is not an access node");
}

// Symbol assignments in name order, so that drawings of one IR do not differ between runs.
template <class Assignments>
std::vector<std::pair<std::string, std::string>> sorted_assignments(const Assignments& map) {
    std::vector<std::pair<std::string, std::string>> entries;
    entries.reserve(map.size());
    for (const auto& [symbol, value] : map) {
        // Both sides are turned into text here, so the sort compares plain strings: by name first,
        // then by value.
        entries.emplace_back(symbol->get_name(), expression_text(value));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// States or transitions in the order of their element ids.
template <class T> std::vector<const T*> by_element_id(auto range) {
    std::vector<const T*> elements;
    for (const T& element : range) {
        elements.push_back(&element);
    }
    // Ids compare as numbers, so element 10 comes after element 9 and not after element 1.
    std::sort(elements.begin(), elements.end(),
              [](const T* a, const T* b) { return a->element_id() < b->element_id(); });
    return elements;
}

}  // namespace

// The scope added here belongs to the outermost body. exit_scope refuses to remove it, which is
// what lets the other methods call chain_scopes_.back() without a check.
DotVisualizer::DotVisualizer(const Function& function) : Visualizer(function), show_element_ids_(true) {
    chain_scopes_.emplace_back();
}

// The result is ready for a label and must not go through escape again, which would double its
// backslashes. The base's replacements run first because they expect the unescaped text.
std::string DotVisualizer::expression(std::string text) {
    return escape(Visualizer::expression(std::move(text)));
}

// The count includes the scope just opened: the first call on a new visualizer returns 2.
std::int64_t DotVisualizer::enter_scope() {
    chain_scopes_.emplace_back();
    return static_cast<std::int64_t>(chain_scopes_.size());
}

void DotVisualizer::exit_scope() {
    if (chain_scopes_.size() <= 1) {
        throw Traced<std::logic_error>("DotVisualizer: exit_scope without a matching enter_scope");
    }
    chain_scopes_.pop_back();
}

// Just two elements are remembered. After A, B and C, previous is B and current is C; after A
// alone, previous is empty and there is nothing to join.
void DotVisualizer::register_chain_elem(const Element& element, const std::string& anchor,
                                        const std::string& cluster) {
    ChainScope& scope = chain_scopes_.back();
    scope.previous = scope.current;
    scope.current = ChainElem{&element, anchor, cluster};
}

// ---- Structured control flow ----

void DotVisualizer::visualizeStructuredKREL(const StructuredKREL& ir) {
    // The cluster name below uses the sanitised name without graph_id, since behind the prefix
    // "cluster_" neither a leading digit nor a keyword needs quotes.
    const std::string name = sanitized_graph_name(ir.name());
    stream_.clear();
    stream_ << "digraph " << graph_id(name) << " {" << std::endl;
    stream_.setIndent(4);
    // Graphviz honours the ltail and lhead of the edges drawn later only when compound is set.
    stream_ << "graph [compound=true];" << std::endl;
    stream_ << "subgraph cluster_" << name << " {" << std::endl;
    // The indent is set absolutely at this level, while nested clusters change it by 4 and undo
    // that change when they close.
    stream_.setIndent(8);
    stream_ << "node [style=filled,fillcolor=white];" << std::endl;
    stream_ << "style=filled;color=lightblue;label=\"\";" << std::endl;
    visualizeSequence(ir, ir.root());
    stream_.setIndent(4);
    stream_ << "}" << std::endl;
    stream_.setIndent(0);
    stream_ << "}" << std::endl;
}

// Returns with the label's quote still open. What the caller writes before end_label lands inside
// a quoted string and must already be escaped.
void DotVisualizer::begin_cluster(const std::string& id, const std::string& id_prefix,
                                  std::uint64_t element_id) {
    stream_ << "subgraph cluster_" << id << " {" << std::endl;
    stream_.changeIndent(4);
    stream_ << "style=filled;shape=box;fillcolor=white;color=black;label=\"";
    if (show_element_ids_) {
        stream_ << id_prefix << element_id << " ";
    }
}

void DotVisualizer::end_label() {
    stream_ << "\";" << std::endl;
}

void DotVisualizer::close_cluster() {
    // The indent goes back first, so that the brace lines up with the line that opened the
    // cluster.
    stream_.changeIndent(-4);
    stream_ << "}" << std::endl;
}

// DOT edges connect nodes, not clusters. This invisible point gives a cluster a node that edges
// can attach to, even when nothing else is drawn inside it.
void DotVisualizer::write_anchor_point(const std::string& id) {
    stream_ << id << " [shape=point,style=invis,label=\"\"];" << std::endl;
}

void DotVisualizer::visualizeSequence(const StructuredKREL& ir, const cf::Sequence& node) {
    // An empty sequence still gets a cluster and an anchor, so its neighbours are joined to it
    // instead of the chain losing an element.
    if (node.size() == 0) {
        const std::string id = "empty_seq_" + std::to_string(node.element_id());
        begin_cluster(id, "Seq #", node.element_id());
        end_label();
        write_anchor_point(id);
        register_chain_elem(node, id, "cluster_" + id);
        close_cluster();
        return;
    }
    // The current scope is the enclosing body's: a sequence nested in a sequence chains its children
    // with the siblings around it.
    for (std::size_t i = 0; i < node.size(); ++i) {
        // Drawing the child is what registers it, so the edge can be written only afterwards. For
        // the children A, [B, C], D, the nested call draws A -> B and B -> C and then clears
        // previous, so this loop adds nothing for it; D then sees C as previous and gets C -> D.
        visualizeNode(ir, node.at(i));
        const ChainScope& scope = chain_scopes_.back();
        if (scope.previous && scope.current) {
            // The edge runs from anchor to anchor, and ltail and lhead cut it at the cluster
            // borders so that it appears to join the boxes. An element without a cluster, such as
            // a return, is joined at its own node.
            stream_ << scope.previous->anchor << " -> " << scope.current->anchor << " [";
            if (!scope.previous->cluster.empty()) {
                stream_ << "ltail=\"" << scope.previous->cluster << "\",";
            }
            if (!scope.current->cluster.empty()) {
                stream_ << "lhead=\"" << scope.current->cluster << "\",";
            }
            stream_ << "minlen=3];" << std::endl;
        }
    }
    // Otherwise the enclosing sequence would draw this sequence's last edge once more.
    chain_scopes_.back().previous.reset();
}

// There is no register_chain_elem here: visualizeDataFlowGraph registers the graph's owner under
// "cluster_" + id, so the id passed on must be the one the cluster was opened with.
void DotVisualizer::visualizeBlock(const StructuredKREL&, const cf::Block& node) {
    const std::string id = "block_" + std::to_string(node.element_id());
    begin_cluster(id, "#", node.element_id());
    end_label();
    visualizeDataFlowGraph(id, node.dataflow());
    close_cluster();
}

void DotVisualizer::visualizeAssignmentBlock(const StructuredKREL&, const cf::AssignmentBlock& node) {
    const std::string id = "assign_" + std::to_string(node.element_id());
    begin_cluster(id, "#", node.element_id());
    stream_ << "assign:";
    end_label();
    if (node.empty()) {
        write_anchor_point(id);
    } else {
        // The braces and bars written here are the record's own structure, such as {i = 0 | j =
        // 1}, with the braces stacking the fields. Names and values therefore need escape_record,
        // or a "|" or "<" in an expression would split or alter a field.
        stream_ << id << " [shape=record,color=transparent,label=\"{";
        bool first = true;
        for (const auto& [name, value] : sorted_assignments(node.assignments())) {
            if (!first) {
                stream_ << " | ";
            }
            first = false;
            stream_ << escape_record(name) << " = " << escape_record(value);
        }
        stream_ << "}\"];" << std::endl;
    }
    register_chain_elem(node, id, "cluster_" + id);
    close_cluster();
}

void DotVisualizer::visualizeIfElse(const StructuredKREL& ir, const cf::IfElse& node) {
    const std::string id = "if_" + std::to_string(node.element_id());
    begin_cluster(id, "#", node.element_id());
    stream_ << "if:";
    end_label();
    write_anchor_point(id);
    for (std::size_t i = 0; i < node.size(); ++i) {
        const auto [branch, condition] = node.at(i);
        // Cases are numbered within their if: case 0 of element 5 is cluster_if_5_0. The cluster
        // is opened by hand because its label is the condition, without an element id;
        // close_cluster still matches it.
        stream_ << "subgraph cluster_" << id << "_" << i << " {" << std::endl;
        stream_.changeIndent(4);
        stream_ << "style=filled;shape=box;fillcolor=white;color=black;label=\""
                << expression(expression_text(condition));
        end_label();
        // Without a scope for each case, the last element of one case would be joined to the first
        // of the next, as if they ran one after the other.
        enter_scope();
        visualizeSequence(ir, branch);
        exit_scope();
        close_cluster();
    }
    close_cluster();
    // Registered after the cases have closed their scopes, so the if becomes an element of the
    // enclosing body and not of a case.
    register_chain_elem(node, id, "cluster_" + id);
}

// The label goes into the drawing as it is, so callers escape any IR text they put in it. A null
// counted loop means there is no induction variable or bounds to print, as for a while.
void DotVisualizer::visualize_loop(const StructuredKREL& ir, const std::string& id, const Element& loop,
                                   const std::string& label, const cf::StructuredLoop* counted,
                                   const cf::Sequence& body) {
    begin_cluster(id, "#", loop.element_id());
    stream_ << label;
    if (counted != nullptr) {
        // This has to run before end_label, because the loop header is part of the label.
        visualizeForBounds(counted->indvar(), counted->init(), counted->condition(), counted->update());
    }
    end_label();
    write_anchor_point(id);
    enter_scope();
    visualizeSequence(ir, body);
    exit_scope();
    close_cluster();
    // Outside the body's scope again, so the loop is chained with its siblings and not with its
    // own body.
    register_chain_elem(loop, id, "cluster_" + id);
}

void DotVisualizer::visualizeWhile(const StructuredKREL& ir, const cf::While& node) {
    visualize_loop(ir, "while_" + std::to_string(node.element_id()), node, "while:", nullptr, node.root());
}

void DotVisualizer::visualizeFor(const StructuredKREL& ir, const cf::For& node) {
    visualize_loop(ir, "for_" + std::to_string(node.element_id()), node, "for: ", &node, node.root());
}

void DotVisualizer::visualizeMap(const StructuredKREL& ir, const cf::Map& node) {
    visualize_loop(ir, "map_" + std::to_string(node.element_id()), node,
                   "map [" + escape(node.schedule_type().value()) + "]: ", &node, node.root());
}

void DotVisualizer::visualizeReduce(const StructuredKREL& ir, const cf::Reduce& node) {
    // Two reductions are listed as {op: a, op: b}. The braces need no escaping, since a cluster's
    // label is plain text and not a record; the container names do.
    std::string label = "reduce [" + escape(node.schedule_type().value()) + "] {";
    bool first = true;
    for (const cf::ReductionInfo& reduction : node.reductions()) {
        if (!first) {
            label += ", ";
        }
        first = false;
        label += cf::reduction_operation_to_string(reduction.op) + ": " + escape(reduction.container);
    }
    label += "}: ";
    visualize_loop(ir, "reduce_" + std::to_string(node.element_id()), node, label, &node, node.root());
}

void DotVisualizer::visualizeReturn(const StructuredKREL&, const cf::Return& node) {
    const std::string id = "return_" + std::to_string(node.element_id());
    stream_ << id << " [shape=cds,label=\" return " << escape(node.data()) << "\"];" << std::endl;
    // With an empty cluster name, edges to this element end at the node itself and get no ltail or
    // lhead.
    register_chain_elem(node, id, "");
}

// A break is chained like any other element, so whatever follows it in the same sequence is still
// joined to it. The edges show the order in the IR, not reachability.
void DotVisualizer::visualizeBreak(const StructuredKREL&, const cf::Break& node) {
    const std::string id = "break_" + std::to_string(node.element_id());
    stream_ << id << " [shape=cds,label=\" break  \"];" << std::endl;
    register_chain_elem(node, id, "");
}

void DotVisualizer::visualizeContinue(const StructuredKREL&, const cf::Continue& node) {
    const std::string id = "cont_" + std::to_string(node.element_id());
    stream_ << id << " [shape=cds,label=\" continue  \"];" << std::endl;
    register_chain_elem(node, id, "");
}

// ---- Data-flow graphs ----

void DotVisualizer::visualizeDataFlowGraph(const std::string& id, const df::DataFlowGraph& graph) {
    const Element* owner = graph.get_parent();
    const std::list<const df::DataFlowNode*> order = graph.topological_sort();
    if (order.empty()) {
        // With no data-flow node to attach to, the point named after the id becomes the anchor.
        write_anchor_point(id);
        if (owner != nullptr) {
            register_chain_elem(*owner, id, "cluster_" + id);
        }
        return;
    }

    // The first node in topological order has no predecessor in the graph, so edges from outside
    // enter where the data flow starts.
    std::string first_node_id;
    for (const df::DataFlowNode* node : order) {
        // write_memlet builds the name of an edge's source from the same "id" prefix; the two have
        // to stay in step, or edges would lead to new, empty nodes.
        const std::string n = "id" + std::to_string(node->element_id());
        if (first_node_id.empty()) {
            first_node_id = n;
        }
        // Access nodes take any memlet; code nodes expect one memlet per declared input.
        bool is_access = false;
        const std::vector<std::string>* connectors = nullptr;
        // Looked up ahead of the chain of cases because the stubs for unconnected inputs further
        // down need it too.
        const auto* library_node = dynamic_cast<const df::LibraryNode*>(node);
        if (const auto* tasklet = dynamic_cast<const df::Tasklet*>(node)) {
            stream_ << n << " [shape=octagon,label=\"" << escape(tasklet->output()) << " = ";
            visualizeTasklet(*tasklet);
            stream_ << "\"];" << std::endl;
            connectors = &tasklet->inputs();
        } else if (const auto* access = dynamic_cast<const df::AccessNode*>(node)) {
            stream_ << n << " [penwidth=3.0,";
            if (function_.is_transient(access->data())) {
                // A node's own style replaces the default set for the whole graph, so "filled" is
                // repeated to keep the white background.
                stream_ << "style=\"dashed,filled\",";
            }
            stream_ << "label=\"" << escape(access->data()) << "\"];" << std::endl;
            is_access = true;
        } else if (library_node != nullptr) {
            stream_ << n << " [shape=doubleoctagon,label=\"" << escape(library_node->toStr()) << "\"];"
                    << std::endl;
            connectors = &library_node->inputs();
        }

        // Holds the declared inputs that no memlet has fed yet. With inputs a and b and memlets
        // into a, a and c, the first a is removed from the set, the second a and c are unexpected
        // and get the "!!" mark, and b is left over.
        std::set<std::string> unconnected;
        if (connectors != nullptr) {
            unconnected.insert(connectors->begin(), connectors->end());
        }
        // Memlets are drawn at their destination, so each one appears once, and the topological
        // order means that its source has been written by then.
        for (const df::Memlet& memlet : graph.in_edges(*node)) {
            // A connector the node does not declare, or one an earlier memlet already fed.
            const bool unexpected = !is_access && unconnected.erase(memlet.dst_conn()) == 0;
            write_memlet(memlet, n, unexpected);
        }
        // A library node's missing inputs are shown as dotted edges from invisible nodes; a
        // tasklet's are not shown.
        if (library_node != nullptr) {
            for (std::size_t i = 0; i < connectors->size(); ++i) {
                const std::string& name = (*connectors)[i];
                if (unconnected.count(name) == 0) {
                    continue;
                }
                // The stub is named by position, as in id4_in1, because a connector name need not
                // be a valid DOT identifier. The position also keeps stubs apart if the same name
                // is declared twice.
                const std::string h = n + "_in" + std::to_string(i);
                stream_ << h << " [style=\"invis\", label=\"\"];" << std::endl;
                stream_ << h << " -> " << n << " [style=\"dotted\", label=\"" << i << ":" << escape(name)
                        << "\"];" << std::endl;
            }
        }
    }
    if (owner != nullptr) {
        register_chain_elem(*owner, first_node_id, "cluster_" + id);
    }
}

void DotVisualizer::write_memlet(const df::Memlet& memlet, const std::string& destination_id,
                                 bool unexpected_connector) {
    // The label reads as an assignment, destination first. Into a code node it is "connector = A"
    // with the subset, and out of one "x" with the subset "= connector". Between access nodes,
    // "ref" at the destination gives "x = &A" with the subset, "deref" at the destination gives "x
    // = *A", and "deref" at the source gives "*x = A".
    const std::string& src_conn = memlet.src_conn();
    const std::string& dst_conn = memlet.dst_conn();
    // Both data sides are resolved before anything of the edge is written.
    const df::AccessNode* dst_access =
        is_fixed_connector(dst_conn) ? &access_node_at(memlet.dst(), dst_conn) : nullptr;
    // "ref" counts as a data side at the destination only; at the source it is written out like
    // any other connector name.
    const df::AccessNode* src_access =
        src_conn == "void" || src_conn == "deref" ? &access_node_at(memlet.src(), src_conn) : nullptr;
    const std::vector<symbolic::Expression>& subset = memlet.subset();
    // Used on either side of the label: with "void" at both ends, the subset follows both names.
    auto write_subset = [&] {
        visualizeSubset(subset, &memlet.base_type(), 0);
    };

    stream_ << "id" << memlet.src().element_id() << " -> " << destination_id << " [label=\"   ";
    if (unexpected_connector) {
        stream_ << "!!";
    }
    if (dst_access == nullptr) {
        stream_ << escape(dst_conn);
    } else if (dst_conn != "void") {
        // For "ref" and "deref" the destination is the pointer itself, so its name stands alone
        // and the subset goes with the source.
        stream_ << escape(dst_access->data());
    } else if (src_conn == "deref" && is_single_zero(subset)) {
        stream_ << "*" << escape(dst_access->data());
    } else {
        stream_ << escape(dst_access->data());
        write_subset();
    }
    stream_ << " = ";
    if (src_access == nullptr) {
        stream_ << escape(src_conn);
    } else if (src_conn == "deref") {
        stream_ << escape(src_access->data());
    } else if (dst_conn == "ref") {
        stream_ << "&" << escape(src_access->data());
        write_subset();
    } else if (dst_conn == "deref") {
        // Here the star stays in both cases, and the subset is added unless it is [0].
        stream_ << "*" << escape(src_access->data());
        if (!is_single_zero(subset)) {
            write_subset();
        }
    } else {
        stream_ << escape(src_access->data());
        write_subset();
    }
    stream_ << "   \"];" << std::endl;
}

// ---- Unstructured IR ----

void DotVisualizer::visualizeKREL(const KREL& ir) {
    stream_.clear();
    // The line feed is part of the text: the next write still starts a line.
    stream_ << "digraph KREL {\n";
    stream_.setIndent(4);
    stream_ << "graph [compound=true];" << std::endl;
    stream_ << "node [style=filled,fillcolor=white];" << std::endl;

    // The tables are unordered; element ids give every drawing of one IR the same text.
    std::unordered_map<std::uint64_t, std::string> state_ids;
    for (const control_flow::State* state : by_element_id<control_flow::State>(ir.states())) {
        const std::string s = "state_" + std::to_string(state->element_id());
        stream_ << "subgraph cluster_" << s << " {" << std::endl;
        stream_.changeIndent(4);
        stream_ << "style=filled;fillcolor=white;color=black;label=\"State " << state->element_id() << "\";"
                << std::endl;
        // A return state is drawn as one visible node under the state's name, so transitions can
        // attach to it as to other states; its data-flow graph is not drawn.
        if (const auto* return_state = dynamic_cast<const control_flow::ReturnState*>(state)) {
            stream_ << s << " [shape=cds,label=\" return " << escape(return_state->data()) << " \"];"
                    << std::endl;
        } else {
            // Transitions attach to this point whatever the state contains. For an empty data-flow
            // graph visualizeDataFlowGraph writes the same name again, which DOT merges into one
            // node.
            stream_ << s << " [shape=point,style=invis;label=\"\"];" << std::endl;
            visualizeDataFlowGraph(s, state->dataflow());
        }
        stream_.changeIndent(-4);
        stream_ << "}" << std::endl;
        state_ids.emplace(state->element_id(), s);
    }

    // DOT silently creates a node for an unknown name, so a transition to a foreign state would
    // draw a stray node; the lookup turns that into an exception. The returned reference stays
    // valid because state_ids no longer changes.
    auto state_id = [&](const control_flow::State& state) -> const std::string& {
        const auto found = state_ids.find(state.element_id());
        if (found == state_ids.end()) {
            throw Traced<std::out_of_range>("DotVisualizer: transition to or from state " +
                                            std::to_string(state.element_id()) +
                                            ", which is not in the KREL");
        }
        return found->second;
    };
    for (const control_flow::InterstateEdge* edge : by_element_id<control_flow::InterstateEdge>(ir.edges())) {
        const std::string& a = state_id(edge->src());
        const std::string& b = state_id(edge->dst());
        stream_ << a << " -> " << b << " [";
        // An edge cannot be clipped at a cluster that holds both its ends: a state's loop onto itself
        // keeps the whole edge (Graphviz warns otherwise).
        if (&edge->src() != &edge->dst()) {
            stream_ << "ltail=cluster_" << a << ",lhead=cluster_" << b << ",";
        }
        stream_ << "label=\"";
        // A condition that is plainly true is left out of the label. A null one counts as a
        // condition and is printed, and it is tested first so that eq is not given a null
        // expression.
        const bool has_condition =
            edge->condition().is_null() || !symbolic::eq(edge->condition(), symbolic::__true__());
        if (has_condition) {
            stream_ << escape(expression_text(edge->condition()));
        }
        if (!edge->assignments().empty()) {
            if (has_condition) {
                // Written directly as the label's line break; passed through escape, the backslash
                // would be doubled and show up as text.
                stream_ << ",\\n";
            }
            stream_ << "{";
            bool first = true;
            for (const auto& [name, value] : sorted_assignments(edge->assignments())) {
                if (!first) {
                    stream_ << "; ";
                }
                first = false;
                stream_ << escape(name) << " = " << escape(value);
            }
            stream_ << "}";
        }
        stream_ << "\"];" << std::endl;
    }
    stream_.setIndent(0);
    stream_ << "}" << std::endl;
}

// ---- Files ----

namespace {

// Draws the function into `target`; the failure's message when the file cannot be opened or written.
std::optional<std::string> write_dot_file(const Function& function, const std::filesystem::path& target) {
    // The drawing is finished before the file is touched, so an exception while drawing leaves an
    // existing file as it was.
    const std::string text = DotVisualizer::dot_text(function);
    // A bare file name has an empty parent path, for which there is no directory to create.
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path());
    }
    std::ofstream file(target, std::ios::out | std::ios::trunc);
    // A path prints quoted, with its quotes and backslashes escaped.
    std::ostringstream message;
    if (!file) {
        message << "Could not open file " << target << " for writing DOT output.";
        return message.str();
    }
    file << text;
    // Closing flushes the buffer, so a failure such as a full disk may show only now; the stream
    // is therefore tested after close and not after the write.
    file.close();
    if (!file) {
        message << "Could not write DOT output to file " << target << ".";
        return message.str();
    }
    return std::nullopt;
}

}  // namespace

std::string DotVisualizer::dot_text(const Function& function) {
    // Each call uses a new visualizer, so no chain element from another drawing can be joined to
    // this one.
    DotVisualizer visualizer(function);
    visualizer.visualize();
    return visualizer.stream().str();
}

void DotVisualizer::writeToFile(const Function& function, const std::filesystem::path* path) {
    // A function named "foo::bar" goes to foo_bar.dot. Only this default name is sanitised.
    const std::filesystem::path target =
        path != nullptr ? *path : std::filesystem::path(sanitized_graph_name(function.name()) + ".dot");
    if (const auto failure = write_dot_file(function, target)) {
        std::cerr << *failure << std::endl;
    }
}

void DotVisualizer::writeToFile(const Function& function, const std::filesystem::path& path) {
    writeToFile(function, &path);
}

void DotVisualizer::writeToFileOrThrow(const Function& function, const std::filesystem::path& path) {
    // The message is the one writeToFile prints; here it becomes the exception's text.
    if (const auto failure = write_dot_file(function, path)) {
        throw Traced<std::runtime_error>(*failure);
    }
}

}  // namespace krel::visualizer
