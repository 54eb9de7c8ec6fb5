// The CBLAS library as a dependency of generated code: a dispatcher that writes a CBLAS call requires
// the one instance, and the main source then includes "cblas.h" once however many nodes asked for it.
// The compile driver links every library with -lblas, so the calls resolve without further options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/instrumentation_info.h"
#include "krel/codegen/int32_argument_guard.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/symbolic/symbolic.h"

namespace krel::codegen {
class LanguageExtension;
class PrettyPrinter;
}  // namespace krel::codegen

namespace krel::math::blas {

class BLASLibDependency : public codegen::LibDependency {
public:
    // The snippet factory knows dependencies by address: always pass this one.
    static const BLASLibDependency& instance();

    // "blas".
    std::string_view name() const override;
    // "cblas.h".
    void enumerate_includes(std::vector<std::string>& includes) const override;
    // "bfloat16", which the Tenstorrent run-time also defines.
    const std::vector<std::string_view>& globally_unique_ids() const override;
    // True: beside another definition of bfloat16 the CBLAS header is included with its own type renamed.
    bool can_yield_ids() const override;
    // "tavio_rtl/cblas_without_bfloat16.h".
    void enumerate_yielding_includes(std::vector<std::string>& includes) const override;
};

// What every CBLAS dispatcher shares.
// Requires the dependency on the factory of the code being generated.
void require_blas(codegen::CodeSnippetFactory& factory);
// The record of a node printed as a CBLAS call: "library_node:::" and the code, a CPU event set, the
// "CPU_PARALLEL" target (the library may run on several threads), no loop statistics, no metrics.
codegen::InstrumentationInfo cblas_instrumentation_info(const data_flow::LibraryNode& node);

// A size, stride or leading dimension by its CBLAS parameter name.
using CBLASIntArgument = codegen::Int32Argument;
// CBLAS takes these as a 32-bit int (krel/codegen/int32_argument_guard.h). A constant outside int's range
// is refused before the call is printed (std::runtime_error "<code> node #<id>: <name> = <value> does not
// fit the 32-bit int that CBLAS takes"); for every other value `main` gets a line that aborts the program
// with the same words when the value computed at run time does not fit.
void guard_cblas_int_arguments(codegen::PrettyPrinter& main, codegen::LanguageExtension& language,
                               const data_flow::LibraryNode& node,
                               const std::vector<CBLASIntArgument>& arguments);

}  // namespace krel::math::blas
