// One function in structured form, the unit the whole system compiles: the containers, arguments and
// element counter of a function plus the control-flow tree under one root sequence.
#pragma once

#include <memory>
#include <string>

#include "krel/ir/function.h"
#include "krel/ir/structured/sequence.h"

namespace krel {

class StructuredKREL : public Function {
public:
    // The root takes the current element counter as its id without advancing it.
    StructuredKREL(const std::string& name, StringEnum type, const types::IType& return_type);
    // Returns Void.
    StructuredKREL(const std::string& name, StringEnum type);
    ~StructuredKREL() override;

    // The function part, then the whole tree, then every return against the return type
    // (Function::validate_return_value).
    void validate() const override;

    // An independent copy made by writing the function as a JSON document and reading it back: the same
    // name, containers, structures, metadata, element ids and counter, but only the assumptions that the
    // container types imply, since the document carries no others. Fails as the writer or reader does.
    // Defined beside the file format, in krel/serializer/structured_krel_clone.cpp.
    std::unique_ptr<StructuredKREL> clone() const;

    structured_control_flow::Sequence& root() { return *root_; }
    const structured_control_flow::Sequence& root() const { return *root_; }

protected:
    friend class builder::StructuredKRELBuilder;

    void validate_return_values() const;

    std::unique_ptr<structured_control_flow::Sequence> root_;
};

}  // namespace krel
