#include "krel/codegen/language_extensions/language_extension.h"

namespace krel::codegen {

LanguageExtension::LanguageExtension(const Function& function, const std::string& externals_prefix)
    : function_(function), externals_prefix_(externals_prefix) {}

LanguageExtension::~LanguageExtension() = default;

std::string LanguageExtension::loop_pragma(bool scalar, bool unroll_full) {
    if (!scalar && !unroll_full) {
        return "";
    }
    return std::string("#pragma clang loop") + (scalar ? " vectorize(disable) interleave(disable)" : "") +
           (unroll_full ? " unroll(full)" : "");
}

// The guard is tested when the generated code is compiled, not here.
std::string LanguageExtension::reassociation_pragma() {
    return "#ifdef __clang__\n#pragma clang fp reassociate(on)\n#endif";
}

}  // namespace krel::codegen
