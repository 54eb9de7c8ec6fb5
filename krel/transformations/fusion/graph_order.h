// The nodes and memlets of a data-flow graph in the order of their ids: the graph's own tables follow
// addresses, and fusion must list subsets and make copies alike on every run.
#pragma once

#include <algorithm>
#include <vector>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"

namespace krel::transformations::fusion_order {

template <class Range> auto by_element_id(Range&& range) {
    using Element = std::remove_reference_t<decltype(*std::begin(range))>;
    std::vector<Element*> result;
    for (Element& element : range) {
        result.push_back(&element);
    }
    std::sort(result.begin(), result.end(),
              [](const Element* a, const Element* b) { return a->element_id() < b->element_id(); });
    return result;
}

}  // namespace krel::transformations::fusion_order
