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

inline structured_control_flow::Block& add_computation(
    builder::StructuredKRELBuilder& builder, structured_control_flow::Sequence& parent, data_flow::TaskletCode code,
    const std::string& dst, const std::string& dst_index,
    const std::vector<std::pair<std::string, std::string>>& sources) {
    structured_control_flow::Block& block = builder.add_block(parent);
    std::vector<std::string> inputs;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        inputs.push_back("in" + std::to_string(k));
    }
    data_flow::Tasklet& tasklet = builder.add_tasklet(block, code, "out", inputs);
    for (std::size_t k = 0; k < sources.size(); ++k) {
        builder.add_computational_memlet(block, builder.add_access(block, sources[k].first), tasklet, inputs[k],
                                         single_index(sources[k].second));
    }
    builder.add_computational_memlet(block, tasklet, "out", builder.add_access(block, dst), single_index(dst_index));
    return block;
}

}  // namespace krel::testing
