/*
 * Answers the code generator's questions about CBLAS from fixed strings, and forwards the work
 * that CBLAS dispatchers share to the general codegen helpers. require_blas hands the factory the
 * address of the one static instance, so repeated requests name the same dependency. The two
 * static objects are built on first use and stay unchanged afterwards.
 */
#include "krel/library_nodes/blas/blas_lib_dependency.h"

#include <string>

namespace krel::math::blas {

const BLASLibDependency& BLASLibDependency::instance() {
    static const BLASLibDependency dependency;
    return dependency;
}

std::string_view BLASLibDependency::name() const {
    return "blas";
}

void BLASLibDependency::enumerate_includes(std::vector<std::string>& includes) const {
    includes.emplace_back("cblas.h");
}

// The list is a function-local static because the caller receives a reference, which has to
// outlive the call; its view points at a string literal.
const std::vector<std::string_view>& BLASLibDependency::globally_unique_ids() const {
    static const std::vector<std::string_view> ids{"bfloat16"};
    return ids;
}

bool BLASLibDependency::can_yield_ids() const {
    return true;
}

void BLASLibDependency::enumerate_yielding_includes(std::vector<std::string>& includes) const {
    includes.emplace_back("tavio_rtl/cblas_without_bfloat16.h");
}

void require_blas(codegen::CodeSnippetFactory& factory) {
    factory.require_dependency(&BLASLibDependency::instance());
}

codegen::InstrumentationInfo cblas_instrumentation_info(const data_flow::LibraryNode& node) {
    return codegen::library_node_instrumentation_info(node, codegen::TargetType_CPU_PARALLEL,
                                                      codegen::InstrumentationEventType::CPU);
}

void guard_cblas_int_arguments(codegen::PrettyPrinter& main, codegen::LanguageExtension& language,
                               const data_flow::LibraryNode& node,
                               const std::vector<CBLASIntArgument>& arguments) {
    codegen::guard_int32_arguments(main, language, node, arguments, "CBLAS");
}

}  // namespace krel::math::blas
