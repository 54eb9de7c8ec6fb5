// A block of one tasklet, dst[dst_index] = code(sources...), written as text: the quickest way for a test
// to make a region read and write given elements of given containers. An empty index is the whole
// scalar; memlets take the containers' own types.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/symbolic/symbolic.h"

namespace krel::testing {

inline std::vector<symbolic::Expression> single_index(const std::string& index) {
    return index.empty() ? std::vector<symbolic::Expression>{}
                         : std::vector<symbolic::Expression>{symbolic::parse(index)};
}

// The input connectors in0, in1, ... of a tasklet with that many inputs.
inline std::vector<std::string> numbered_inputs(std::size_t count) {
    std::vector<std::string> inputs;
    for (std::size_t k = 0; k < count; ++k) {
        inputs.push_back("in" + std::to_string(k));
    }
    return inputs;
}

// One more tasklet in an existing block, dst[dst_index] = code(sources), on the access nodes given, so that
// several tasklets of a block can share their nodes.
inline data_flow::Tasklet&
add_tasklet_between(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                    data_flow::TaskletCode code, data_flow::AccessNode& dst, const std::string& dst_index,
                    const std::vector<std::pair<data_flow::AccessNode*, std::string>>& sources) {
    const std::vector<std::string> inputs = numbered_inputs(sources.size());
    data_flow::Tasklet& tasklet = builder.add_tasklet(block, code, "out", inputs);
    for (std::size_t k = 0; k < sources.size(); ++k) {
        builder.add_computational_memlet(block, *sources[k].first, tasklet, inputs[k],
                                         single_index(sources[k].second));
    }
    builder.add_computational_memlet(block, tasklet, "out", dst, single_index(dst_index));
    return tasklet;
}

inline structured_control_flow::Block&
add_computation(builder::StructuredKRELBuilder& builder, structured_control_flow::Sequence& parent,
                data_flow::TaskletCode code, const std::string& dst, const std::string& dst_index,
                const std::vector<std::pair<std::string, std::string>>& sources) {
    structured_control_flow::Block& block = builder.add_block(parent);
    const std::vector<std::string> inputs = numbered_inputs(sources.size());
    data_flow::Tasklet& tasklet = builder.add_tasklet(block, code, "out", inputs);
    for (std::size_t k = 0; k < sources.size(); ++k) {
        builder.add_computational_memlet(block, builder.add_access(block, sources[k].first), tasklet,
                                         inputs[k], single_index(sources[k].second));
    }
    builder.add_computational_memlet(block, tasklet, "out", builder.add_access(block, dst),
                                     single_index(dst_index));
    return block;
}

}  // namespace krel::testing
