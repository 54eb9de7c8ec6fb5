// An edge of a data-flow graph: which element moves between its two end nodes, through which
// connectors, selected by a subset (one index per dimension) of a base type. The connector names fix
// the kind of movement: an element between a container and a code node, an address stored into a
// pointer, or a load or store through a pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "krel/ir/element.h"
#include "krel/ir/graph/graph.h"
#include "krel/ir/types/type.h"

namespace krel::data_flow {

class AccessNode;
class DataFlowGraph;
class DataFlowNode;

enum class MemletType : std::uint32_t {
    // An element moves between an access node and a connector of a code node.
    Computational = 0,
    // The destination pointer receives the address of the selected source element ("ref" destination).
    Reference = 1,
    // The destination receives what the source pointer points to ("deref" destination).
    Dereference_Src = 2,
    // The source is stored where the destination pointer points ("deref" source).
    Dereference_Dst = 3,
};

class Memlet : public Element {
public:
    // Stores everything and keeps a clone of the base type; nothing is checked here.
    Memlet(std::size_t element_id, const DebugInfo& debug_info, graph::Edge edge, DataFlowGraph& parent,
           DataFlowNode& src, const std::string& src_conn, DataFlowNode& dst, const std::string& dst_conn,
           const std::vector<symbolic::Expression>& subset, const types::IType& base_type);

    ElementType element_type() const override { return ElementType_Memlet; }
    // The rules of the memlet's type; see memlet.cpp.
    void validate(const Function& function) const override;
    // In the subset and the base type.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    // All pairs at once.
    void replace(const symbolic::ExpressionMap& replacements) override;

    graph::Edge edge() const { return edge_; }
    const DataFlowGraph& get_parent() const { return *parent_; }
    DataFlowGraph& get_parent() { return *parent_; }
    const DataFlowNode& src() const { return *src_; }
    DataFlowNode& src() { return *src_; }
    const DataFlowNode& dst() const { return *dst_; }
    DataFlowNode& dst() { return *dst_; }
    const std::string& src_conn() const { return src_conn_; }
    const std::string& dst_conn() const { return dst_conn_; }
    const std::vector<symbolic::Expression>& subset() const { return subset_; }
    const types::IType& base_type() const { return *base_type_; }
    // Decided by the connectors: a "ref" or "deref" destination first, then a "deref" source.
    MemletType type() const { return type_; }

    void set_subset(const std::vector<symbolic::Expression>& subset);
    void set_base_type(const types::IType& base_type);

    // What the subset selects in the base type; the failures of types::infer_type pass through.
    std::unique_ptr<types::IType> result_type(const Function& function) const;

    std::unique_ptr<Memlet> clone(std::size_t element_id, graph::Edge edge, DataFlowGraph& graph,
                                  DataFlowNode& src, DataFlowNode& dst) const;

    // What the memlet reads and writes at its two ends. Only the data side counts: a source predicate
    // is false unless src_conn is "void" or "deref", a destination predicate unless dst_conn is
    // "void", "deref" or "ref".
    bool is_src_read() const;
    // The source container's own value is read.
    bool is_src_direct_read() const;
    // Memory behind the source is read.
    bool is_src_pointed_to_read() const;
    // An address of the source container escapes.
    bool is_src_address_leak() const;
    // An address into the memory behind the source escapes; source_container_type is the source
    // container's type.
    bool is_src_pointed_to_address_leak(const types::IType& source_container_type) const;
    // The destination container's own value is written.
    bool is_dst_write() const;
    bool is_dst_read() const;
    // Memory behind the destination is written.
    bool is_dst_pointed_to_write() const;

    // A computational memlet straight from a constant node of that value. The double form accepts a
    // literal whose leading part reads as the value; the integer form needs the whole literal. Never
    // throws.
    bool is_src_constant(double value) const;
    bool is_src_constant(long value) const;

    // For a computational memlet at `access`, a scalar container or constant of type `data`: a scalar (or
    // scalar tensor) base type other than Void, and no subset with another base type. InvalidKRELException
    // naming the memlet. The access node's validate() asks it for a container, validate() for a constant.
    void check_scalar_end(const AccessNode& access, const types::IType& data) const;
    // For a computational memlet at the container `name` of type `container` that is no scalar, with a
    // pointer or array base type: no more subscripts than the base type has levels, and an element no
    // wider than the container's (check_element_width). InvalidKRELException naming the memlet and the
    // container. The access node's validate() asks it.
    void check_container_end(const types::IType& container, const std::string& name) const;

private:
    // For a memlet with a subset, a base type pointing to scalars at a container pointing to scalars: the
    // memlet's scalar has no more bytes than the container's, unless the container holds bytes (1-byte
    // scalars, raw memory that typed views share).
    void check_element_width(const types::IType& container, const std::string& name) const;
    // The rules of a memlet between a code node and an access node.
    void validate_computational(const Function& function, const AccessNode* src_access,
                                const AccessNode* dst_access) const;

    static MemletType type_of_connectors(const std::string& src_conn, const std::string& dst_conn);

    // What the passes ask of every memlet comes first, in the cache line of the vtable pointer; the
    // connectors never change, so the type they decide is kept rather than compared again.
    MemletType type_;
    DataFlowGraph* parent_;
    DataFlowNode* src_;
    DataFlowNode* dst_;
    std::vector<symbolic::Expression> subset_;
    std::unique_ptr<types::IType> base_type_;
    graph::Edge edge_;
    std::string src_conn_;
    std::string dst_conn_;
};

}  // namespace krel::data_flow
