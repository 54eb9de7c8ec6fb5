#include "krel/library_nodes/blas/blas_lib_dependency.h"

#include <string>

#include "krel/analysis/loop_analysis.h"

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

const std::vector<std::string_view>& BLASLibDependency::globally_unique_ids() const {
    static const std::vector<std::string_view> ids{"bfloat16"};
    return ids;
}

void require_blas(codegen::CodeSnippetFactory& factory) {
    factory.require_dependency(&BLASLibDependency::instance());
}

codegen::InstrumentationInfo cblas_instrumentation_info(const data_flow::LibraryNode& node) {
    const std::string description =
        std::string(codegen::element_type_name(node.element_type())) + ":::" + node.code().value();
    return codegen::InstrumentationInfo(node.element_id(), description, codegen::TargetType_CPU_PARALLEL,
                                        codegen::InstrumentationEventType::CPU, analysis::LoopInfo(), {});
}

}  // namespace krel::math::blas
