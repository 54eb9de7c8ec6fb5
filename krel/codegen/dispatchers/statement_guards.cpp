#include "krel/codegen/dispatchers/statement_guards.h"

#include <utility>

namespace krel::codegen {

namespace {

thread_local StatementGuards* innermost_scope = nullptr;

}  // namespace

StatementGuards::StatementGuards(Conditions conditions)
    : conditions_(std::move(conditions)), enclosing_(innermost_scope) {
    innermost_scope = this;
}

StatementGuards::~StatementGuards() {
    innermost_scope = enclosing_;
}

const std::string* StatementGuards::condition_of(const structured_control_flow::ControlFlowNode& node) {
    if (innermost_scope == nullptr) {
        return nullptr;
    }
    const auto found = innermost_scope->conditions_.find(&node);
    return found == innermost_scope->conditions_.end() ? nullptr : &found->second;
}

}  // namespace krel::codegen
