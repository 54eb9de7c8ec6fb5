// Runs the data flow of a function on doubles: every container is a table of cells indexed by the integer
// its subset evaluates to (cell 0 for a scalar; subsets of several indices, each in [0, 1024), are laid out
// row by row), every block runs its tasklets in the graph's code-generation order. Enough to see whether a
// rewrite of the graphs changed what a program computes. run_dataflow walks sequences, blocks and
// assignment blocks (whose symbols it ignores) and refuses other control flow; DataflowRun runs the blocks
// as the reference interpreter enters them, with the symbol values of that moment, so loops and branches
// are followed too. Library nodes are refused.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/testing/structured_interpreter.h"
#include "symcore/testing/evaluate.h"

namespace krel::testing {

using Memory = std::map<std::string, std::map<long, double>>;

inline long cell_of(const data_flow::Memlet& memlet, const symcore::SymbolValues& values = {}) {
    constexpr long kRowLength = 1024;
    long cell = 0;
    for (const symbolic::Expression& index : memlet.subset()) {
        const long value = static_cast<long>(symcore::evaluate(*index, values).get_d());
        if (memlet.subset().size() > 1 && (value < 0 || value >= kRowLength)) {
            throw std::runtime_error("evaluator: an index of several out of [0, 1024)");
        }
        cell = cell * kRowLength + value;
    }
    return cell;
}

inline double apply_code(data_flow::TaskletCode code, const std::vector<double>& in) {
    using data_flow::TaskletCode;
    switch (code) {
    case TaskletCode::assign:
        return in.at(0);
    case TaskletCode::fp_add:
        return in.at(0) + in.at(1);
    case TaskletCode::fp_sub:
        return in.at(0) - in.at(1);
    case TaskletCode::fp_mul:
        return in.at(0) * in.at(1);
    default:
        throw std::runtime_error("evaluator: tasklet code not supported");
    }
}

inline void run_block(const structured_control_flow::Block& block, Memory& memory,
                      const symcore::SymbolValues& values = {}) {
    const auto& graph = block.dataflow();
    for (const data_flow::DataFlowNode* step : graph.boost_topological_sort()) {
        const auto* tasklet = dynamic_cast<const data_flow::Tasklet*>(step);
        if (tasklet == nullptr) {
            if (dynamic_cast<const data_flow::AccessNode*>(step) == nullptr) {
                throw std::runtime_error("evaluator: library nodes not supported");
            }
            continue;
        }
        std::map<std::string, double> by_connector;
        for (const data_flow::Memlet& in : graph.in_edges(*tasklet)) {
            const auto& source = static_cast<const data_flow::AccessNode&>(in.src());
            by_connector[in.dst_conn()] = source.is_constant()
                                              ? std::stod(source.data())
                                              : memory[source.data()].at(cell_of(in, values));
        }
        std::vector<double> inputs;
        for (const auto& connector : tasklet->inputs()) {
            inputs.push_back(by_connector.at(connector));
        }
        const double result = apply_code(tasklet->code(), inputs);
        for (const data_flow::Memlet& out : graph.out_edges(*tasklet)) {
            memory[static_cast<const data_flow::AccessNode&>(out.dst()).data()][cell_of(out, values)] =
                result;
        }
    }
}

inline void run_dataflow(const structured_control_flow::Sequence& sequence, Memory& memory) {
    namespace scf = structured_control_flow;
    for (std::size_t c = 0; c < sequence.size(); ++c) {
        const scf::ControlFlowNode& node = sequence.at(c);
        if (node.element_type() == ElementType_Sequence) {
            run_dataflow(static_cast<const scf::Sequence&>(node), memory);
            continue;
        }
        if (node.element_type() == ElementType_AssignmentBlock) {
            continue;
        }
        if (node.element_type() != ElementType_Block) {
            throw std::runtime_error("evaluator: only sequences and blocks");
        }
        run_block(static_cast<const scf::Block&>(node), memory);
    }
}

class DataflowRun : public InterpreterObserver {
public:
    explicit DataflowRun(Memory& memory) : memory_(memory) {}

    void enter(const structured_control_flow::ControlFlowNode& node,
               const symcore::SymbolValues& values) override {
        if (node.element_type() == ElementType_Block) {
            run_block(static_cast<const structured_control_flow::Block&>(node), memory_, values);
        }
    }

private:
    Memory& memory_;
};

}  // namespace krel::testing
