// Programs for the fusion tests: double arrays A, B, C, D and a double scalar s as arguments over a size N,
// loops and one-tasklet blocks written as text, the test handler with candidates filled from the program,
// and one-line views of what a block reads and writes.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/types/pointer.h"
#include "krel/testing/fusion_test_handler.h"
#include "krel/testing/tasklet_blocks.h"
#include "loop_fixture.h"

namespace krel::transformations::testing {

class FusionProgram : public LoopProgram {
public:
    FusionProgram() : LoopProgram({"N"}, {"i", "i2", "j", "k", "t"}), handler(builder(), manager()) {
        for (const char* array : {"A", "B", "C", "D"}) {
            builder().add_container(array, types::Pointer(kReal), true);
        }
        builder().add_container("s", kReal, true);
        builder().add_container("w", kReal);
    }

    // Wherever the size matters below: N >= 1.
    void assume_size_at_least_one() { function().assumption(symbolic::symbol("N")).add_lower_bound(e("1")); }

    scf::Map& map(const std::string& var, const std::string& bound, scf::Sequence* parent = nullptr) {
        return add_map(var, "0", var + " < " + bound, var + " + 1", parent);
    }
    scf::For& loop(const std::string& var, const std::string& bound, scf::Sequence* parent = nullptr) {
        return add_for(var, "0", var + " < " + bound, var + " + 1", parent);
    }
    // dst[index] = code(sources); an empty index is a scalar.
    scf::Block& compute(scf::Sequence& parent, data_flow::TaskletCode code, const std::string& dst,
                        const std::string& index,
                        const std::vector<std::pair<std::string, std::string>>& sources) {
        return krel::testing::add_computation(builder(), parent, code, dst, index, sources);
    }

    // w = index; dst[index] = code(sources..., w): a block that reads its loop index as a value.
    scf::Block& compute_with_index(scf::Sequence& parent, data_flow::TaskletCode code, const std::string& dst,
                                   const std::string& index, const std::string& var,
                                   const std::vector<std::pair<std::string, std::string>>& sources) {
        auto& block = builder().add_block(parent);
        auto& w = builder().add_access(block, "w");
        krel::testing::add_tasklet_between(builder(), block, data_flow::TaskletCode::assign, w, "",
                                           {{&builder().add_access(block, var), ""}});
        std::vector<std::pair<data_flow::AccessNode*, std::string>> inputs;
        for (const auto& [name, at] : sources) {
            inputs.emplace_back(&builder().add_access(block, name), at);
        }
        inputs.emplace_back(&w, "");
        krel::testing::add_tasklet_between(builder(), block, code, builder().add_access(block, dst), index,
                                           inputs);
        return block;
    }

    // C[i2] = D[i2] over i2 < N, then a map over i holding a For over k with C[i] += A[i] * B[k]: a
    // consumer that accumulates into what the producer writes. The two maps, and the For's body.
    struct Accumulation {
        scf::Map* producer;
        scf::Map* consumer;
        scf::Sequence* inner_body;
    };
    Accumulation accumulation(bool accumulate = true) {
        auto& producer = map("i2", "N");
        compute(producer.root(), data_flow::TaskletCode::assign, "C", "i2", {{"D", "i2"}});
        auto& consumer = map("i", "N");
        auto& inner = loop("k", "N", &consumer.root());
        if (accumulate) {
            compute(inner.root(), data_flow::TaskletCode::fp_fma, "C", "i",
                    {{"A", "i"}, {"B", "k"}, {"C", "i"}});
        }
        return {&producer, &consumer, &inner.root()};
    }

    passes::loop_fusion::FusionLoopCandidate& candidate(scf::StructuredLoop& loop) {
        return *handler.candidates.at(&loop);
    }
    std::unique_ptr<passes::loop_fusion::LoopFusionByAccessWorker::Plan>
    plan(scf::StructuredLoop& producer, scf::StructuredLoop& consumer, bool remove_producer) {
        handler.fill_candidates();
        return handler.try_create_fusion_by_access_plan(candidate(producer), candidate(consumer),
                                                        remove_producer);
    }

    krel::testing::FusionTestHandler handler;
};

// "B[i] -> A[i]" lines of the block's container-to-container flows through its code nodes, sorted; a
// scalar shows without brackets.
inline std::vector<std::string> flows(const scf::Block& block) {
    const auto& graph = block.dataflow();
    const auto show = [](const data_flow::AccessNode& node, const data_flow::Memlet& memlet) {
        std::string text = node.data();
        if (!memlet.subset().empty()) {
            std::string inside;
            for (const auto& index : memlet.subset()) {
                inside += (inside.empty() ? "" : ", ") + index->__str__();
            }
            text += "[" + inside + "]";
        }
        return text;
    };
    std::vector<std::string> result;
    for (const data_flow::Memlet& in : graph.edges()) {
        const auto* source = dynamic_cast<const data_flow::AccessNode*>(&in.src());
        if (source == nullptr) {
            continue;
        }
        for (const data_flow::Memlet& out : graph.out_edges(in.dst())) {
            if (const auto* target = dynamic_cast<const data_flow::AccessNode*>(&out.dst())) {
                result.push_back(show(*source, in) + " -> " + show(*target, out));
            }
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

inline const scf::Block& block_at(const scf::Sequence& sequence, std::size_t index) {
    return dynamic_cast<const scf::Block&>(sequence.at(index));
}

}  // namespace krel::transformations::testing
