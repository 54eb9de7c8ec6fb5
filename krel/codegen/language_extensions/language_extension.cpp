#include "krel/codegen/language_extensions/language_extension.h"

namespace krel::codegen {

LanguageExtension::LanguageExtension(const Function& function, const std::string& externals_prefix)
    : function_(function), externals_prefix_(externals_prefix) {}

LanguageExtension::~LanguageExtension() = default;

}  // namespace krel::codegen
