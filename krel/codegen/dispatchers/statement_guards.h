// Conditions around statements of a device kernel that only part of its threads may run. A kernel
// dispatcher that has planned them (which children of which sequences, under which condition text) opens
// a scope for the time it writes the kernel's body; the sequence dispatcher then prints each such child
// inside "if (<condition>) {" ... "}", and the line a scope gives a child (a barrier) before it, outside
// its condition. A loop the scope names as lifted writes its body without its own bounds condition: the
// scope has put that condition around the nodes of the body instead. A function's code is generated on
// one thread, so a scope belongs to
// the thread that opened it; scopes nest, and the innermost one answers.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace krel::structured_control_flow {
class ControlFlowNode;
}

namespace krel::codegen {

class StatementGuards {
public:
    using Conditions = std::unordered_map<const structured_control_flow::ControlFlowNode*, std::string>;

    using Nodes = std::unordered_set<const structured_control_flow::ControlFlowNode*>;

    explicit StatementGuards(Conditions conditions, Conditions lines_before = {}, Nodes lifted = {});
    // A scope that gives everything the innermost open scope gives, and writes `lines_before` as well
    // (after the line that scope writes before the same node): code written inside a kernel's body that
    // marks some of its statements keeps the kernel's guards and barriers.
    struct Extending {};
    StatementGuards(Extending, const Conditions& lines_before);
    ~StatementGuards();
    StatementGuards(const StatementGuards&) = delete;
    StatementGuards& operator=(const StatementGuards&) = delete;

    // The condition the innermost open scope gives the node; null when it gives none or none is open.
    static const std::string* condition_of(const structured_control_flow::ControlFlowNode& node);
    // The line the innermost open scope writes before the node; null when it gives none or none is open.
    static const std::string* line_before(const structured_control_flow::ControlFlowNode& node);
    // Whether the innermost open scope has moved the loop's own bounds condition onto its body's nodes.
    static bool lifted(const structured_control_flow::ControlFlowNode& loop);

private:
    Conditions conditions_;
    Conditions lines_before_;
    Nodes lifted_;
    StatementGuards* enclosing_;
};

}  // namespace krel::codegen
