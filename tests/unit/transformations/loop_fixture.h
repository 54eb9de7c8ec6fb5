// What the transformation tests share: a function of 64-bit integer symbols built through the builder,
// loop headers written as text, one-line views of a loop's header and body, and the function's JSON
// for the check that a refusal changes nothing.
#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/recording_consumer.h"

namespace krel::transformations::testing {

namespace scf = structured_control_flow;
namespace sym = symbolic;

inline const types::Scalar kIndex(types::PrimitiveType::Int64);
inline const types::Scalar kReal(types::PrimitiveType::Double);
// Rows of eight doubles: A[i][j] keeps both subscripts, so distances are per loop.
inline const types::Pointer kRows(types::Array(kReal, sym::integer(8)));

inline sym::Expression e(const std::string& text) {
    return sym::parse(text);
}

inline sym::Condition cond(const std::string& text) {
    const sym::Expression parsed = sym::parse(text);
    if (!symcore::is_a_sub<symcore::Boolean>(*parsed)) {
        throw std::invalid_argument(text + " is no condition");
    }
    return symcore::rcp_static_cast<const symcore::Boolean>(parsed);
}

// A function "f" whose named integer scalars exist (the first ones as arguments), with a builder and an
// analysis manager over it.
class LoopProgram {
public:
    explicit LoopProgram(const std::vector<std::string>& arguments = {"N", "M"},
                         const std::vector<std::string>& locals = {"i", "j", "v", "w", "flag"})
        : builder_("f", FunctionType_CPU) {
        for (const std::string& name : arguments) {
            builder_.add_container(name, kIndex, true);
        }
        for (const std::string& name : locals) {
            builder_.add_container(name, kIndex);
        }
        manager_ = std::make_unique<analysis::AnalysisManager>(builder_.subject());
    }

    builder::StructuredKRELBuilder& builder() { return builder_; }
    analysis::AnalysisManager& manager() { return *manager_; }
    StructuredKREL& function() { return builder_.subject(); }
    scf::Sequence& root() { return builder_.subject().root(); }

    // for (var = init; condition; var = update) at the end of parent (the root by default).
    scf::For& add_for(const std::string& var, const std::string& init, const std::string& condition,
                      const std::string& update, scf::Sequence* parent = nullptr) {
        return builder_.add_for(parent != nullptr ? *parent : root(), sym::symbol(var), cond(condition),
                                e(init), e(update));
    }
    scf::Map& add_map(const std::string& var, const std::string& init, const std::string& condition,
                      const std::string& update, scf::Sequence* parent = nullptr) {
        return builder_.add_map(parent != nullptr ? *parent : root(), sym::symbol(var), cond(condition),
                                e(init), e(update), scf::ScheduleType_Sequential::create());
    }
    // target := value at the end of the sequence.
    scf::AssignmentBlock& assign(scf::Sequence& parent, const std::string& target, const std::string& value) {
        return builder_.add_assignments(parent, {{sym::symbol(target), e(value)}});
    }

    std::string json() const {
        return serializer::JSONSerializer().serialize(builder_.subject(), nullptr, nullptr).dump();
    }

private:
    builder::StructuredKRELBuilder builder_;
    std::unique_ptr<analysis::AnalysisManager> manager_;
};

using krel::testing::RecordingConsumer;

// The subset "i + 1, j" as its expressions; "" is the whole scalar.
inline std::vector<sym::Expression> subset(const std::string& text) {
    std::vector<sym::Expression> result;
    std::size_t start = 0;
    while (!text.empty() && start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        result.push_back(e(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return result;
}

// dst[dst_subset] = code(sources...) as one block at the end of the sequence; subsets as for subset().
inline scf::Block& statement(builder::StructuredKRELBuilder& b, scf::Sequence& parent,
                             data_flow::TaskletCode code, const std::string& dst,
                             const std::string& dst_subset,
                             const std::vector<std::pair<std::string, std::string>>& sources) {
    scf::Block& block = b.add_block(parent);
    std::vector<std::string> inputs;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        inputs.push_back("in" + std::to_string(k));
    }
    data_flow::Tasklet& tasklet = b.add_tasklet(block, code, "out", inputs);
    for (std::size_t k = 0; k < sources.size(); ++k) {
        b.add_computational_memlet(block, b.add_access(block, sources[k].first), tasklet, inputs[k],
                                   subset(sources[k].second));
    }
    b.add_computational_memlet(block, tasklet, "out", b.add_access(block, dst), subset(dst_subset));
    return block;
}

// "init | condition | update" of the loop.
inline std::string header(const scf::StructuredLoop& loop) {
    return loop.init()->__str__() + " | " + loop.condition()->__str__() + " | " + loop.update()->__str__();
}

// "x := value" of an assignment block with one assignment; "" for any other node.
inline std::string assignment_text(const scf::ControlFlowNode& node) {
    if (node.element_type() != ElementType_AssignmentBlock) {
        return "";
    }
    const auto& assignments = static_cast<const scf::AssignmentBlock&>(node).assignments();
    if (assignments.size() != 1) {
        return "";
    }
    return assignments.begin()->first->get_name() + " := " + assignments.begin()->second->__str__();
}

}  // namespace krel::transformations::testing
