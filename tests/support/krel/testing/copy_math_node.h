// A small math node for the expansion tests: y = x over n elements of two pointer containers, lowered
// into a sequential Map over "i" whose block copies x[i] to y[i] with one assign tasklet. Its behaviour
// chooses how the lowering answers: lower, refuse, declare itself not applicable, throw after building
// part of its replacement, or lower into a block that holds a new copy node (lowered in turn).
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/library_nodes/math_node.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::testing {

class CopyMathNode : public math::MathNode {
public:
    enum class Behaviour { Lower, Refuse, NotApplicable, ThrowAfterInsert, Spawn };

    inline static const std::string code_text = "testing::Copy";

    CopyMathNode(std::size_t id, const DebugInfo& info, graph::Vertex vertex, data_flow::DataFlowGraph& graph,
                 symbolic::Expression size, Behaviour behaviour = Behaviour::Lower,
                 const std::string& implementation_type = "")
        : MathNode(id, info, vertex, graph, StringEnum(code_text), {"_out"}, {"_in"},
                   StringEnum(implementation_type), false),
          size_(std::move(size)), behaviour_(behaviour) {}

    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override {
        size_ = symbolic::subs(size_, old_expression, new_expression);
    }
    using Element::replace;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override {
        return std::make_unique<CopyMathNode>(id, debug_info(), vertex, graph, size_, behaviour_,
                                              implementation_type().value());
    }
    symbolic::SymbolSet symbols() const override { return symbolic::atoms(size_); }

    bool expand(passes::LibNodeExpander::ExpandContext& context, structured_control_flow::Block&) override {
        using Expand = passes::LibNodeExpander::AccessNodeExpand;
        if (behaviour_ == Behaviour::Refuse) {
            return context.unable();
        }
        if (behaviour_ == Behaviour::NotApplicable) {
            return context.unapplicable();
        }
        auto handle =
            context.replacement_requires_access_nodes({static_cast<passes::LibNodeExpander::InputUse>(2)});
        if (handle == nullptr) {
            return context.unable();
        }
        auto& builder = handle->builder();
        if (behaviour_ == Behaviour::Spawn) {
            auto& sequence = handle->replace_with_sequence();
            auto& block = builder.add_block(sequence);
            auto& x = handle->add_scalar_input_access(block, 0);
            auto& y = handle->add_output_access(block, 0);
            auto& copy = builder.add_library_node<CopyMathNode>(block, debug_info(), size_);
            builder.add_computational_memlet(block, x, copy, "_in", {}, builder.subject().type(x.data()));
            builder.add_computational_memlet(block, copy, "_out", y, {}, builder.subject().type(y.data()));
            return handle->successfully_expanded();
        }
        const auto i = symbolic::symbol(builder.find_new_name("i"));
        builder.add_container(i->get_name(), types::Scalar(types::PrimitiveType::Int64));
        auto& map = handle->replace_with_structured_loop(
            Expand::LoopType_Map, i, symbolic::Lt(i, size_), symbolic::zero(),
            symbolic::add(i, symbolic::one()), structured_control_flow::ScheduleType_Sequential::create());
        auto& block = builder.add_block(map.root());
        auto& x = handle->add_scalar_input_access(block, 0);
        auto& y = handle->add_output_access(block, 0);
        auto& assign = builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
        builder.add_computational_memlet(block, x, assign, "_in", {i});
        if (behaviour_ == Behaviour::ThrowAfterInsert) {
            throw std::runtime_error("lowering failed half-way");
        }
        builder.add_computational_memlet(block, assign, "_out", y, {i});
        return handle->successfully_expanded();
    }

    const symbolic::Expression& size() const { return size_; }
    Behaviour behaviour() const { return behaviour_; }

private:
    symbolic::Expression size_;
    Behaviour behaviour_;
};

// Writes and reads the node's size and behaviour, so that functions holding it have a JSON document.
class CopyMathNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override {
        // Tests also give the code to nodes of other classes that no expander lowers.
        const auto* copy = dynamic_cast<const CopyMathNode*>(&node);
        if (copy == nullptr) {
            return {{"code", CopyMathNode::code_text}};
        }
        return {{"code", CopyMathNode::code_text},
                {"size", symcore::str(*copy->size())},
                {"behaviour", static_cast<int>(copy->behaviour())}};
    }
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override {
        return builder.add_library_node<CopyMathNode>(
            block, DebugInfo(), symbolic::parse(j.at("size").get<std::string>()),
            static_cast<CopyMathNode::Behaviour>(j.at("behaviour").get<int>()));
    }

    // Once per process; later calls do nothing.
    static void register_once() {
        serializer::LibraryNodeSerializerRegistry::instance().register_library_node_serializer(
            CopyMathNode::code_text, [] { return std::make_unique<CopyMathNodeSerializer>(); });
    }
};

}  // namespace krel::testing
