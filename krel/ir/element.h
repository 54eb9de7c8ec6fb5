// Base of every IR object with an identity of its own: states and transitions, data-flow nodes and
// memlets, structured control-flow nodes. An element carries an id unique within its function, a source
// location, and reports its kind as one bit so that code can branch on kinds without casting.
#pragma once

#include <cstdint>
#include <memory>

#include "krel/ir/debug_info.h"
#include "krel/symbolic/symbolic.h"

namespace krel {

class Function;

namespace serializer {
class JSONSerializer;
}

enum ElementType : std::uint64_t {
    ElementType_State = 1,
    ElementType_InterstateEdge = 2,
    ElementType_AccessNode = 4,
    ElementType_ConstantNode = 8,
    ElementType_Tasklet = 16,
    ElementType_LibraryNode = 32,
    ElementType_Memlet = 64,
    ElementType_Return = 128,
    ElementType_Block = 256,
    ElementType_Sequence = 512,
    ElementType_AssignmentBlock = 1024,
    ElementType_IfElse = 2048,
    ElementType_While = 4096,
    ElementType_Continue = 8192,
    ElementType_Break = 16384,
    ElementType_For = 32768,
    ElementType_Map = 65536,
    ElementType_Reduce = 131072,
};

// "state", "interstate_edge", ... as instrumentation records name the kinds; InvalidKRELException
// "Element: Unknown element type" for a value that is no kind.
const char* element_type_to_string(ElementType type);

class Element {
public:
    Element(std::uint64_t element_id, const DebugInfo& debug_info);
    virtual ~Element() = default;

    virtual ElementType element_type() const = 0;

    // Checks the element against its function; throws InvalidKRELException at the first violation.
    virtual void validate(const Function& function) const = 0;

    // Replaces every occurrence of old_expression in the element's own expressions.
    virtual void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) = 0;

    // One replace per pair, in the map's key order: the pairs act one after the other, so a later pair
    // also rewrites what an earlier one put in.
    virtual void replace(const symbolic::ExpressionMap& replacements);

    std::uint64_t element_id() const { return element_id_; }
    const DebugInfo& debug_info() const;
    void set_debug_info(const DebugInfo& debug_info);

private:
    // Reading an IR document gives each element the id stored in the document after the builder made it.
    friend class serializer::JSONSerializer;
    void set_element_id(std::uint64_t element_id) { element_id_ = element_id; }

    std::uint64_t element_id_;
    // Never null. Held apart so that the fields of every element start right after these three words,
    // in the cache line its vtable pointer is in: the passes that look at a few fields of each element
    // touch one line per element instead of three.
    std::unique_ptr<DebugInfo> debug_info_;
};

}  // namespace krel
