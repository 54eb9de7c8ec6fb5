// Conditions around statements of a device kernel that only part of its threads may run. A kernel
// dispatcher that has planned them (which children of which sequences, under which condition text) opens
// a scope for the time it writes the kernel's body; the sequence dispatcher then prints each such child
// inside "if (<condition>) {" ... "}", and the line a scope gives a child (a barrier) before it, outside
// its condition. A function's code is generated on one thread, so a scope belongs to
// the thread that opened it; scopes nest, and the innermost one answers.
#pragma once

#include <string>
#include <unordered_map>

namespace krel::structured_control_flow {
class ControlFlowNode;
}

namespace krel::codegen {

class StatementGuards {
public:
    using Conditions = std::unordered_map<const structured_control_flow::ControlFlowNode*, std::string>;

    explicit StatementGuards(Conditions conditions, Conditions lines_before = {});
    ~StatementGuards();
    StatementGuards(const StatementGuards&) = delete;
    StatementGuards& operator=(const StatementGuards&) = delete;

    // The condition the innermost open scope gives the node; null when it gives none or none is open.
    static const std::string* condition_of(const structured_control_flow::ControlFlowNode& node);
    // The line the innermost open scope writes before the node; null when it gives none or none is open.
    static const std::string* line_before(const structured_control_flow::ControlFlowNode& node);

private:
    Conditions conditions_;
    Conditions lines_before_;
    StatementGuards* enclosing_;
};

}  // namespace krel::codegen
