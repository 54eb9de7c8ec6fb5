// What the document tests share: a library node with members of its own and a registered serializer, a
// corpus of functions built through the builder that between them hold every control-flow and data-flow
// node kind, and a walk that lists every element id of a function.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/structured/structured_krel.h"

namespace krel::testing {

// A library node with an expression, a string and pointer-access metadata of its own, as real library
// nodes have; code "CorpusNode".
class CorpusNode : public data_flow::LibraryNode {
public:
    CorpusNode(std::size_t id, const DebugInfo& info, graph::Vertex vertex, data_flow::DataFlowGraph& graph,
               symbolic::Expression size, std::string label,
               std::vector<data_flow::PointerAccessMetaHandle> pointer_meta);

    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    using Element::replace;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override;
    symbolic::SymbolSet symbols() const override;
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;

    const symbolic::Expression& size() const { return size_; }
    const std::string& label() const { return label_; }
    const std::vector<data_flow::PointerAccessMetaHandle>& pointer_meta() const { return pointer_meta_; }

private:
    symbolic::Expression size_;
    std::string label_;
    std::vector<data_flow::PointerAccessMetaHandle> pointer_meta_;
};

// Registers the serializer of CorpusNode once; its reader gives the node the implementation type
// "chosen-by-serializer", which the document's own must replace.
void register_corpus_node_serializer();

// Named functions, each built through the builder and valid.
using CorpusEntry = std::pair<std::string, std::function<std::unique_ptr<StructuredKREL>()>>;
const std::vector<CorpusEntry>& corpus();

// The function with one of every node kind, symbolic bounds, structures, externals and metadata.
std::unique_ptr<StructuredKREL> kitchen_sink();

// Element id to the kind of the element holding it, over the whole tree and every graph.
std::map<std::uint64_t, ElementType> element_ids(const StructuredKREL& function);

// The document of a function as compact text.
std::string document_text(const StructuredKREL& function);

}  // namespace krel::testing
