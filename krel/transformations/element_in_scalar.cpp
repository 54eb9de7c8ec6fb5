/*
 * Redirects a loop's accesses to one element to a fresh scalar and puts a load before the loop and
 * a store after it. The access nodes are collected first and rewritten next, and the rewriting
 * also yields the subset that the two outer copies need. For y[i] updated in a loop over k, the
 * result is y_sum = y[i], the loop working on y_sum, then y[i] = y_sum.
 */
#include "krel/transformations/element_in_scalar.h"

#include <functional>
#include <vector>

#include "krel/analysis/control_flow_children.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"

namespace krel::transformations {

namespace scf = structured_control_flow;

std::string keep_element_in_scalar(builder::StructuredKRELBuilder& builder, scf::Sequence& around,
                                   scf::StructuredLoop& loop, const std::string& container) {
    const types::IType& element =
        static_cast<const types::Pointer&>(builder.subject().type(container)).pointee_type();
    const std::string scalar = builder.find_new_name(container + "_sum");
    builder.add_container(scalar, element);
    // Each rewritten memlet overwrites this, which works because they all carry the same subset.
    // It is used outside the loop, so it must not depend on the loop's own variable.
    std::vector<symbolic::Expression> subset;
    std::vector<data_flow::AccessNode*> uses;
    std::function<void(scf::ControlFlowNode&)> walk = [&](scf::ControlFlowNode& node) {
        if (auto* block = dynamic_cast<scf::Block*>(&node)) {
            for (data_flow::AccessNode* access : block->dataflow().data_nodes()) {
                if (access->data() == container) {
                    uses.push_back(access);
                }
            }
        }
        analysis::for_each_child(node, walk);
    };
    walk(loop.root());
    for (data_flow::AccessNode* access : uses) {
        data_flow::DataFlowGraph& graph = access->get_parent();
        // The subset is saved before it is cleared: the scalar takes an empty one, and the
        // element's position would otherwise be lost.
        const auto scalar_memlet = [&](data_flow::Memlet& memlet) {
            subset = memlet.subset();
            memlet.set_subset({});
            memlet.set_base_type(element);
        };
        for (data_flow::Memlet& memlet : graph.in_edges(*access)) {
            scalar_memlet(memlet);
        }
        for (data_flow::Memlet& memlet : graph.out_edges(*access)) {
            scalar_memlet(memlet);
        }
        access->data(scalar);
    }
    const auto copy = [&](scf::Block& block, const std::string& from,
                          const std::vector<symbolic::Expression>& read, const std::string& to,
                          const std::vector<symbolic::Expression>& written) {
        data_flow::Tasklet& tasklet =
            builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in0"});
        builder.add_computational_memlet(block, builder.add_access(block, from), tasklet, "_in0", read);
        builder.add_computational_memlet(block, tasklet, "_out", builder.add_access(block, to), written);
    };
    // Has to follow the rewriting, which supplies the subset. If the loop runs zero times, the
    // store writes back the value just loaded.
    copy(builder.add_block_before(around, loop), container, subset, scalar, {});
    copy(builder.add_block_after(around, loop), scalar, {}, container, subset);
    return scalar;
}

}  // namespace krel::transformations
