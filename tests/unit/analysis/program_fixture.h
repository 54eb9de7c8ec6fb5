// Structured functions for the analysis tests, written as short texts so that a table of control-flow
// shapes reads like the programs it stands for:
//
//   for i { assign a  map j { block B } }  while w { if c { break x } else { return r } }
//
// Loops: "for", "map" (stride 1), "map2" (stride 2), "reduce", "while", each with a name (the induction
// variable of the counted ones) and a body in braces. "if NAME { ... }" is a branch on c < 0; a following
// "else { ... }" adds the case c >= 0, which makes the branch complete. "seq NAME { ... }" is a nested
// sequence. Leaves: "block" (an empty data-flow graph), "effect" (a block holding a library node with
// side effects), "assign" (the assignment NAME = 1, a write of the symbol NAME), "break", "continue",
// "return" (which returns the container NAME). Every node is found again by its name; a loop's body is
// "NAME.body", case k of a branch "NAME.k".
#pragma once

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/library_node.h"

namespace krel::testing {

// A library node whose only property is that it has side effects.
class SideEffectNode : public data_flow::LibraryNode {
public:
    SideEffectNode(std::size_t id, const DebugInfo& info, graph::Vertex vertex,
                   data_flow::DataFlowGraph& graph)
        : LibraryNode(id, info, vertex, graph, StringEnum("SideEffect"), {}, {}, true, StringEnum("")) {}

    void replace(symbolic::Expression, symbolic::Expression) override {}
    using Element::replace;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override {
        return std::make_unique<SideEffectNode>(id, debug_info(), vertex, graph);
    }
    symbolic::SymbolSet symbols() const override { return {}; }
};

class Program {
public:
    using Node = structured_control_flow::ControlFlowNode;

    Program() : builder_("f", FunctionType_CPU) {}
    explicit Program(const std::string& text) : Program() { add(function().root(), text); }

    StructuredKREL& function() { return builder_.subject(); }
    builder::StructuredKRELBuilder& builder() { return builder_; }

    // Appends what the text describes to the sequence.
    void add(structured_control_flow::Sequence& parent, const std::string& text) {
        tokens_ = tokenize(text);
        next_ = 0;
        parse_items(parent);
        if (next_ != tokens_.size()) {
            throw std::invalid_argument("program text: unexpected '" + tokens_[next_] + "'");
        }
    }

    Node* node(const std::string& name) const {
        const auto it = nodes_.find(name);
        if (it == nodes_.end()) {
            throw std::invalid_argument("program text: no node named " + name);
        }
        return it->second;
    }
    template <class T> T& as(const std::string& name) const { return dynamic_cast<T&>(*node(name)); }

    // The node's name; "-" for null and "?" for a node the text did not name.
    std::string name_of(const Node* node) const {
        if (node == nullptr) {
            return "-";
        }
        const auto it = names_.find(node);
        return it == names_.end() ? "?" : it->second;
    }

    // A loop of the given kind ("for", "map", "map2", "reduce", "while") appended to the sequence, without
    // a body; named like the loops of a text.
    Node& add_loop(structured_control_flow::Sequence& parent, const std::string& kind,
                   const std::string& label) {
        namespace scf = structured_control_flow;
        const symbolic::Symbol indvar = symbolic::symbol(label);
        const symbolic::Condition condition = symbolic::Lt(indvar, symbolic::symbol("N"));
        const scf::ScheduleType sequential = scf::ScheduleType_Sequential::create();
        Node* loop = nullptr;
        if (kind == "for") {
            loop = &builder_.add_for(parent, indvar, condition, symbolic::zero(),
                                     symbolic::add(indvar, symbolic::one()));
        } else if (kind == "map" || kind == "map2") {
            const long stride = kind == "map" ? 1 : 2;
            loop = &builder_.add_map(parent, indvar, condition, symbolic::zero(),
                                     symbolic::add(indvar, symbolic::integer(stride)), sequential);
        } else if (kind == "reduce") {
            loop = &builder_.add_reduce(parent, indvar, condition, symbolic::zero(),
                                        symbolic::add(indvar, symbolic::one()),
                                        {{scf::ReductionOperation_Add, "s"}}, sequential);
        } else if (kind == "while") {
            loop = &builder_.add_while(parent);
        } else {
            throw std::invalid_argument("program text: no loop kind " + kind);
        }
        name(*loop, label);
        name(body_of(*loop), label + ".body");
        return *loop;
    }

    static structured_control_flow::Sequence& body_of(Node& loop) {
        namespace scf = structured_control_flow;
        if (auto* while_loop = dynamic_cast<scf::While*>(&loop)) {
            return while_loop->root();
        }
        return dynamic_cast<scf::StructuredLoop&>(loop).root();
    }

    void name(Node& node, const std::string& name) {
        if (!nodes_.emplace(name, &node).second) {
            throw std::invalid_argument("program text: two nodes named " + name);
        }
        names_[&node] = name;
    }

private:
    static std::vector<std::string> tokenize(const std::string& text) {
        std::vector<std::string> tokens;
        std::string word;
        const auto flush = [&] {
            if (!word.empty()) {
                tokens.push_back(word);
                word.clear();
            }
        };
        for (const char c : text) {
            if (c == '{' || c == '}') {
                flush();
                tokens.emplace_back(1, c);
            } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
                flush();
            } else {
                word += c;
            }
        }
        flush();
        return tokens;
    }

    const std::string& peek() const {
        static const std::string end;
        return next_ < tokens_.size() ? tokens_[next_] : end;
    }
    std::string take() {
        if (next_ >= tokens_.size()) {
            throw std::invalid_argument("program text: unexpected end");
        }
        return tokens_[next_++];
    }
    void expect(const std::string& token) {
        if (take() != token) {
            throw std::invalid_argument("program text: expected " + token);
        }
    }

    void parse_block(structured_control_flow::Sequence& body) {
        expect("{");
        parse_items(body);
        expect("}");
    }

    void parse_items(structured_control_flow::Sequence& parent) {
        namespace scf = structured_control_flow;
        while (!peek().empty() && peek() != "}") {
            const std::string kind = take();
            const std::string label = take();
            if (kind == "for" || kind == "map" || kind == "map2" || kind == "reduce" || kind == "while") {
                Node& loop = add_loop(parent, kind, label);
                parse_block(body_of(loop));
            } else if (kind == "if") {
                scf::IfElse& branch = builder_.add_if_else(parent);
                name(branch, label);
                const symbolic::Symbol c = symbolic::symbol("c");
                scf::Sequence& then_case = builder_.add_case(branch, symbolic::Lt(c, symbolic::zero()));
                name(then_case, label + ".0");
                parse_block(then_case);
                if (peek() == "else") {
                    take();
                    scf::Sequence& else_case = builder_.add_case(branch, symbolic::Ge(c, symbolic::zero()));
                    name(else_case, label + ".1");
                    parse_block(else_case);
                }
            } else if (kind == "seq") {
                scf::Sequence& sequence = builder_.add_sequence(parent);
                name(sequence, label);
                parse_block(sequence);
            } else if (kind == "block") {
                name(builder_.add_block(parent), label);
            } else if (kind == "effect") {
                scf::Block& block = builder_.add_block(parent);
                builder_.add_library_node<SideEffectNode>(block, DebugInfo());
                name(block, label);
            } else if (kind == "assign") {
                name(builder_.add_assignments(parent, {{symbolic::symbol(label), symbolic::one()}}), label);
            } else if (kind == "break") {
                name(builder_.add_break(parent), label);
            } else if (kind == "continue") {
                name(builder_.add_continue(parent), label);
            } else if (kind == "return") {
                name(builder_.add_return(parent, label), label);
            } else {
                throw std::invalid_argument("program text: unknown item " + kind);
            }
        }
    }

    builder::StructuredKRELBuilder builder_;
    std::unordered_map<std::string, Node*> nodes_;
    std::unordered_map<const Node*, std::string> names_;
    std::vector<std::string> tokens_;
    std::size_t next_ = 0;
};

}  // namespace krel::testing
