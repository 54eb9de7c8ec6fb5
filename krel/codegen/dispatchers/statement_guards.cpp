#include "krel/codegen/dispatchers/statement_guards.h"

#include <utility>

namespace krel::codegen {

namespace {

thread_local StatementGuards* innermost_scope = nullptr;

}  // namespace

StatementGuards::StatementGuards(Conditions conditions, Conditions lines_before, Nodes lifted)
    : conditions_(std::move(conditions)), lines_before_(std::move(lines_before)), lifted_(std::move(lifted)),
      enclosing_(innermost_scope) {
    innermost_scope = this;
}

StatementGuards::StatementGuards(Extending, const Conditions& lines_before) : enclosing_(innermost_scope) {
    if (enclosing_ != nullptr) {
        conditions_ = enclosing_->conditions_;
        lines_before_ = enclosing_->lines_before_;
        lifted_ = enclosing_->lifted_;
    }
    for (const auto& [node, line] : lines_before) {
        const auto [at, fresh] = lines_before_.emplace(node, line);
        if (!fresh) {
            at->second += " " + line;
        }
    }
    innermost_scope = this;
}

StatementGuards::~StatementGuards() {
    innermost_scope = enclosing_;
}

namespace {

const std::string* text_for_node(const StatementGuards::Conditions& texts,
                                 const structured_control_flow::ControlFlowNode& node) {
    const auto found = texts.find(&node);
    return found == texts.end() ? nullptr : &found->second;
}

}  // namespace

const std::string* StatementGuards::condition_of(const structured_control_flow::ControlFlowNode& node) {
    return innermost_scope == nullptr ? nullptr : text_for_node(innermost_scope->conditions_, node);
}

const std::string* StatementGuards::line_before(const structured_control_flow::ControlFlowNode& node) {
    return innermost_scope == nullptr ? nullptr : text_for_node(innermost_scope->lines_before_, node);
}

bool StatementGuards::lifted(const structured_control_flow::ControlFlowNode& loop) {
    return innermost_scope != nullptr && innermost_scope->lifted_.count(&loop) > 0;
}

}  // namespace krel::codegen
