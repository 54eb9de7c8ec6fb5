// What the analysis tests share: a function of integer symbols built through the builder, expressions
// and conditions written as text, and an assumption record written as one line of text so that
// expected facts read like the rules that produce them.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/symbolic.h"

namespace analysis_test {

namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;
namespace types = krel::types;

inline sym::Symbol s(const std::string& name) {
    return sym::symbol(name);
}

inline sym::Expression e(const std::string& text) {
    return sym::parse(text);
}

// "true" is the constant condition (the parser reads the name as the integer 1).
inline sym::Condition cond(const std::string& text) {
    if (text == "true") {
        return sym::__true__();
    }
    const sym::Expression parsed = sym::parse(text);
    if (!symcore::is_a_sub<symcore::Boolean>(*parsed)) {
        throw std::invalid_argument(text + " is no condition");
    }
    return symcore::rcp_static_cast<const symcore::Boolean>(parsed);
}

inline std::string text(const sym::Expression& expression) {
    return expression.is_null() ? "null" : expression->__str__();
}

// "{a, b}" with the members' texts sorted, so that the set's own order does not matter.
inline std::string text(const sym::ExpressionSet& set) {
    std::vector<std::string> members;
    for (const auto& member : set) {
        members.push_back(text(member));
    }
    std::sort(members.begin(), members.end());
    std::string result = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        result += (i == 0 ? "" : ", ") + members[i];
    }
    return result + "}";
}

// One line: "lower={..} upper={..} tight=[lo, hi] constraints={..} map=.. constant", leaving out what is
// empty; "none" when the table has no entry.
inline std::string facts(const sym::Assumptions& table, const std::string& name) {
    const auto it = table.find(s(name));
    if (it == table.end()) {
        return "none";
    }
    const sym::Assumption& a = it->second;
    std::vector<std::string> parts;
    if (!a.lower_bounds().empty()) {
        parts.push_back("lower=" + text(a.lower_bounds()));
    }
    if (!a.upper_bounds().empty()) {
        parts.push_back("upper=" + text(a.upper_bounds()));
    }
    if (!a.tight_lower_bound().is_null() || !a.tight_upper_bound().is_null()) {
        parts.push_back("tight=[" + text(a.tight_lower_bound()) + ", " + text(a.tight_upper_bound()) + "]");
    }
    if (!a.constraints().empty()) {
        parts.push_back("constraints=" + text(a.constraints()));
    }
    if (!a.map().is_null()) {
        parts.push_back("map=" + text(a.map()));
    }
    if (a.constant()) {
        parts.push_back("constant");
    }
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        result += (i == 0 ? "" : " ") + parts[i];
    }
    return result.empty() ? "empty" : result;
}

// A CPU function "f" whose 64-bit integer containers are made up front: arguments first, then locals.
class Program {
public:
    Program(std::initializer_list<const char*> arguments, std::initializer_list<const char*> locals)
        : builder("f", krel::FunctionType_CPU), function(builder.subject()) {
        for (const char* name : arguments) {
            builder.add_container(name, types::Scalar(types::PrimitiveType::Int64), true);
        }
        for (const char* name : locals) {
            builder.add_container(name, types::Scalar(types::PrimitiveType::Int64));
        }
    }

    scf::Sequence& root() { return function.root(); }

    scf::For& loop(scf::Sequence& parent, const std::string& indvar, const std::string& init,
                   const std::string& condition, const std::string& update) {
        return builder.add_for(parent, s(indvar), cond(condition), e(init), e(update));
    }
    scf::Map& map(scf::Sequence& parent, const std::string& indvar, const std::string& init,
                  const std::string& condition, const std::string& update) {
        return builder.add_map(parent, s(indvar), cond(condition), e(init), e(update),
                               scf::ScheduleType_Sequential::create());
    }
    scf::AssignmentBlock& assign(scf::Sequence& parent, const std::string& symbol, const std::string& value) {
        return builder.add_assignments(parent, {{s(symbol), e(value)}});
    }
    scf::Sequence& branch(scf::IfElse& if_else, const std::string& condition) {
        return builder.add_case(if_else, cond(condition));
    }
    // x = container[subset] through a tasklet (x must exist); returns the memlet out of the container,
    // which carries `base`, by default the container's own type.
    krel::data_flow::Memlet& read(scf::Block& block, const std::string& container,
                                  const std::vector<std::string>& subset,
                                  const types::IType* base = nullptr) {
        std::vector<sym::Expression> indices;
        for (const std::string& index : subset) {
            indices.push_back(e(index));
        }
        krel::data_flow::Tasklet& tasklet =
            builder.add_tasklet(block, krel::data_flow::TaskletCode::assign, "out", {"in"});
        krel::data_flow::AccessNode& source = builder.add_access(block, container);
        krel::data_flow::Memlet& memlet =
            base == nullptr ? builder.add_computational_memlet(block, source, tasklet, "in", indices)
                            : builder.add_computational_memlet(block, source, tasklet, "in", indices, *base);
        builder.add_computational_memlet(block, tasklet, "out", builder.add_access(block, "x"), {});
        return memlet;
    }

    krel::builder::StructuredKRELBuilder builder;
    krel::StructuredKREL& function;
};

}  // namespace analysis_test
