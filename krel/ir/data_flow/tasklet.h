// The code node of one scalar operation: one value per input connector, one result on the single output
// connector. The codes follow the LLVM instructions, intrinsics and comparison predicates of the same
// names; validation demands each code's number of inputs and the integer or floating kind of its
// operands, and the cast predicates let passes recognise conversions and plain copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "krel/ir/data_flow/code_node.h"

namespace krel::builder {
class FunctionBuilder;
}

namespace krel::data_flow {

// The numbering is stored in IR files; do not reorder.
enum class TaskletCode : std::uint32_t {
    assign,
    // Floating point (o: false when an operand is a NaN, u: true when one is).
    fp_neg,
    fp_add,
    fp_sub,
    fp_mul,
    fp_div,
    fp_rem,
    fp_fma,
    fp_oeq,
    fp_one,
    fp_oge,
    fp_ogt,
    fp_ole,
    fp_olt,
    fp_ord,
    fp_ueq,
    fp_une,
    fp_ugt,
    fp_uge,
    fp_ult,
    fp_ule,
    fp_uno,
    // Integer (s: signed, u: unsigned).
    int_add,
    int_sub,
    int_mul,
    int_sdiv,
    int_srem,
    int_udiv,
    int_urem,
    int_and,
    int_or,
    int_xor,
    int_shl,
    int_ashr,
    int_lshr,
    int_smin,
    int_smax,
    int_scmp,
    int_umin,
    int_umax,
    int_ucmp,
    int_eq,
    int_ne,
    int_sge,
    int_sgt,
    int_sle,
    int_slt,
    int_uge,
    int_ugt,
    int_ule,
    int_ult,
    int_abs,
};

// The number of inputs the code takes; InvalidKRELException "Invalid tasklet code" past int_abs.
std::size_t arity(TaskletCode code);
// The floating-point codes, fp_neg to fp_uno.
bool is_floating_code(TaskletCode code);
// The integer codes that read their operands as unsigned (division, remainder, logical shift, minimum,
// maximum and comparisons).
bool is_unsigned_code(TaskletCode code);

class Tasklet : public CodeNode {
public:
    Tasklet(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex, DataFlowGraph& parent,
            TaskletCode code, const std::string& output, const std::vector<std::string>& inputs);

    ElementType element_type() const override { return ElementType_Tasklet; }
    // Arity, operand kinds and one memlet per connector. Two access nodes of one container are allowed.
    void validate(const Function& function) const override;
    // A tasklet holds no expression.
    void replace(symbolic::Expression, symbolic::Expression) override {}
    void replace(const symbolic::ExpressionMap&) override {}
    bool side_effect() const override { return false; }
    std::unique_ptr<DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                        DataFlowGraph& graph) const override;
    // The tasklet goes with the last memlet leaving its output.
    EdgeRemovalVerdict can_remove_out_edge(const DataFlowGraph& graph, const Memlet* memlet) const override;
    EdgeRemovalVerdict can_remove_in_edge(const DataFlowGraph& graph, const Memlet* memlet) const override;

    TaskletCode code() const { return code_; }
    const std::string& output() const { return outputs().front(); }
    using CodeNode::output;
    bool is_assign() const { return code_ == TaskletCode::assign; }

    // Conversions an assign performs, judged from the primitive types of what its first input memlet
    // delivers and its first output memlet receives. All are false for other codes and for an assign
    // that lacks either memlet.
    bool is_trivial(const Function& function) const;
    bool is_cast(const Function& function) const;
    bool is_zext(const Function& function) const;
    // Also true between floating kinds and from Bool: callers test those cases first.
    bool is_sext(const Function& function) const;
    bool is_trunc(const Function& function) const;
    bool is_fptoui(const Function& function) const;
    bool is_fptosi(const Function& function) const;
    bool is_uitofp(const Function& function) const;
    bool is_sitofp(const Function& function) const;
    bool is_fpext(const Function& function) const;
    bool is_fptrunc(const Function& function) const;

private:
    // Re-codes tasklets in place.
    friend class builder::FunctionBuilder;

    TaskletCode code_;
};

}  // namespace krel::data_flow
