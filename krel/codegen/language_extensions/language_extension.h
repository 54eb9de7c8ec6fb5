// The spelling interface of generated code: every piece of source text that depends on the target
// language (scalar types, declarations, casts, index suffixes, symbolic expressions, access-node operands,
// tasklet expressions, zero literals) is asked of a language extension, so that dispatchers, plans and
// code generators never spell these things themselves. Operations are pure text builders: they keep no
// state between calls and never change the IR. Operations that need another spelling call it through
// the virtual slot, so a subclass overriding one slot changes every text built on it.
#pragma once

#include <string>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/function.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/ir/types/type.h"
#include "krel/symbolic/symbolic.h"

namespace krel::codegen {

class LanguageExtension {
public:
    // `function` must outlive the extension; the prefix is copied.
    LanguageExtension(const Function& function, const std::string& externals_prefix);
    virtual ~LanguageExtension();

    // "C++", "C", "CUDA" or "ROCM"; text written outside the extension compares it with "C".
    virtual std::string language() const = 0;
    virtual std::string primitive_type(types::PrimitiveType prim_type) = 0;
    // A declarator without the final ";"; an empty name gives an abstract declarator (a type name).
    // The initializer and the alignment attribute apply at the outermost level only.
    virtual std::string declaration(const std::string& name, const types::IType& type, bool use_initializer,
                                    bool use_alignment) = 0;
    virtual std::string type_cast(const std::string& expr, const types::IType& type) = 0;
    // The suffix that selects the element `indices` address in an operand of `type`.
    virtual std::string subset(const types::IType& type,
                               const std::vector<symbolic::Expression>& indices) = 0;
    virtual std::string expression(symbolic::Expression expr) = 0;
    // The operand text of an access node: a container's name or a constant's literal.
    virtual std::string access_node(const data_flow::AccessNode& node) = 0;
    // The expression a tasklet computes over its input connector names.
    virtual std::string tasklet(const data_flow::Tasklet& tasklet) = 0;
    virtual std::string zero(types::PrimitiveType prim_type) = 0;
    // The line before a loop the generator keeps scalar (`scalar`: neither vectorised nor interleaved)
    // and, with `unroll_full`, unrolls fully; empty where that asks nothing. clang's loop pragmas here.
    virtual std::string loop_pragma(bool scalar, bool unroll_full);
    // The lines that open the body of a loop carrying a floating-point sum or product from one iteration
    // to the next, so that the compiler may add in another order (and vectorise the loop) there alone;
    // empty where the language asks nothing. clang's floating-point pragma here, for clang only.
    virtual std::string reassociation_pragma();

    const Function& function() const { return function_; }
    // Placed between "(&" and the name of an external container; the return dispatcher and the
    // argument-capture plan write it themselves too.
    const std::string& externals_prefix() const { return externals_prefix_; }

protected:
    const Function& function_;
    std::string externals_prefix_;
};

}  // namespace krel::codegen
