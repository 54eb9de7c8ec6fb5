// What the expansion tests share: a function with pointer containers over which copy nodes are placed,
// the control-flow tree written as compact text, and the function's JSON document for unchanged-IR
// checks.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/json_serializer.h"
#include "krel/testing/copy_math_node.h"

namespace krel::testing {

namespace scf = structured_control_flow;

// A block lists its nodes sorted: containers by name, "assign" for tasklets, "copy" (with the
// implementation type, when there is one) for copy nodes, "lib" for other library nodes.
inline std::string tree_text(const scf::ControlFlowNode& node) {
    switch (node.element_type()) {
    case ElementType_Block: {
        std::vector<std::string> names;
        for (const auto& n : static_cast<const scf::Block&>(node).dataflow().nodes()) {
            if (const auto* copy = dynamic_cast<const CopyMathNode*>(&n)) {
                const std::string& implementation = copy->implementation_type().value();
                names.push_back(implementation.empty() ? "copy" : "copy:" + implementation);
            } else if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&n)) {
                names.push_back(access->data());
            } else if (dynamic_cast<const data_flow::Tasklet*>(&n) != nullptr) {
                names.push_back("assign");
            } else {
                names.push_back("lib");
            }
        }
        std::sort(names.begin(), names.end());
        std::string result = "block(";
        for (std::size_t i = 0; i < names.size(); ++i) {
            result += (i == 0 ? "" : " ") + names[i];
        }
        return result + ")";
    }
    case ElementType_Sequence: {
        const auto& sequence = static_cast<const scf::Sequence&>(node);
        std::string result = "[";
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            result += (i == 0 ? "" : ", ") + tree_text(sequence.at(i));
        }
        return result + "]";
    }
    case ElementType_Map:
    case ElementType_For: {
        const auto& loop = static_cast<const scf::StructuredLoop&>(node);
        return std::string(node.element_type() == ElementType_Map ? "map " : "for ") +
               loop.indvar()->get_name() + " " + tree_text(loop.root());
    }
    case ElementType_IfElse: {
        const auto& if_else = static_cast<const scf::IfElse&>(node);
        std::string result = "if(";
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            result += (i == 0 ? "" : " | ") + tree_text(if_else.at(i).first);
        }
        return result + ")";
    }
    default:
        return "other";
    }
}

// A function of its own per object, so that a table of cases can give each case a fresh one.
struct ExpansionProgram {
    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};
    analysis::AnalysisManager manager{builder.subject()};
    scf::Sequence& root = builder.subject().root();
    const symbolic::Expression n = symbolic::symbol("N");

    ExpansionProgram() {
        CopyMathNodeSerializer::register_once();
        builder.add_container("N", types::Scalar(types::PrimitiveType::Int64), true);
        for (const char* name : {"x", "y", "u", "v", "w", "z"}) {
            builder.add_container(name, types::Pointer(types::Scalar(types::PrimitiveType::Double)), true);
        }
    }

    // from -> copy -> to in the block.
    CopyMathNode& copy(scf::Block& block, const std::string& from, const std::string& to,
                       CopyMathNode::Behaviour behaviour = CopyMathNode::Behaviour::Lower,
                       const std::string& implementation = "") {
        auto& source = builder.add_access(block, from, DebugInfo("in.py", 1, 1, 1, 9));
        auto& target = builder.add_access(block, to, DebugInfo("in.py", 2, 1, 2, 9));
        auto& node = builder.add_library_node<CopyMathNode>(block, DebugInfo(), n, behaviour, implementation);
        builder.add_computational_memlet(block, source, node, "_in", {}, builder.subject().type(from));
        builder.add_computational_memlet(block, node, "_out", target, {}, builder.subject().type(to));
        return node;
    }
    // from[0] -> assign -> to[0] in the block.
    data_flow::Tasklet& assign(scf::Block& block, const std::string& from, const std::string& to) {
        auto& source = builder.add_access(block, from);
        auto& target = builder.add_access(block, to);
        auto& tasklet = builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
        builder.add_computational_memlet(block, source, tasklet, "_in", {symbolic::zero()});
        builder.add_computational_memlet(block, tasklet, "_out", target, {symbolic::zero()});
        return tasklet;
    }

    std::string document() {
        return serializer::JSONSerializer().serialize(builder.subject(), nullptr, nullptr).dump();
    }
    // Documents run long: a difference is shown around its first position only.
    void expect_same_document(const std::string& before) {
        const std::string now = document();
        if (now == before) {
            return;
        }
        std::size_t at = 0;
        while (at < now.size() && at < before.size() && now[at] == before[at]) {
            ++at;
        }
        const std::size_t from = at < 80 ? 0 : at - 80;
        ADD_FAILURE() << "documents differ at byte " << at << "\n  before: ..." << before.substr(from, 160)
                      << "\n  now:    ..." << now.substr(from, 160);
    }
};

struct ExpansionFixture : ::testing::Test, ExpansionProgram {};

}  // namespace krel::testing
