#include "krel/library_nodes/blas/blas_lib_dependency.h"

#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "krel/analysis/loop_analysis.h"
#include "krel/codegen/c_string_literal.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/traced_exception.h"
#include "krel/text/pretty_printer.h"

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

namespace {

std::string cblas_int_refusal(const data_flow::LibraryNode& node, const std::string& what) {
    return node.code().value() + " node #" + std::to_string(node.element_id()) + ": " + what +
           " does not fit the 32-bit int that CBLAS takes";
}

bool fits_int32(const symcore::Integer& value) {
    return value.is_small() && value.small() >= std::numeric_limits<std::int32_t>::min() &&
           value.small() <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

void guard_cblas_int_arguments(codegen::PrettyPrinter& main, codegen::LanguageExtension& language,
                               const data_flow::LibraryNode& node,
                               const std::vector<CBLASIntArgument>& arguments) {
    for (const auto& [name, value] : arguments) {
        if (symcore::is_a<symcore::Integer>(*value) &&
            !fits_int32(symcore::down_cast<const symcore::Integer&>(*value))) {
            throw Traced<std::runtime_error>(
                cblas_int_refusal(node, std::string(name) + " = " + value->__str__()));
        }
    }
    // One check per value: a size that is also a leading dimension is checked under its first name.
    std::set<std::string> checked;
    for (const auto& [name, value] : arguments) {
        if (symcore::is_a<symcore::Integer>(*value)) {
            continue;
        }
        const std::string text = "(long long)(" + language.expression(value) + ")";
        if (!checked.insert(text).second) {
            continue;
        }
        main << "if (" << text << " < -2147483647LL - 1 || " << text << " > 2147483647LL) { fputs("
             << codegen::c_string_literal(cblas_int_refusal(node, name) + "\n") << ", stderr); abort(); }"
             << std::endl;
    }
}

}  // namespace krel::math::blas
