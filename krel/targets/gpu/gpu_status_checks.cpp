/*
 * Writes the text of error checks that run later, inside the generated program; no GPU call is
 * made here. The launch check builds on the status check, using it twice with the debug switch on
 * and once with it off. The switch is read while code is generated, so changing the environment
 * variable afterwards does not alter code already written.
 */
#include "krel/targets/gpu/gpu_status_checks.h"

#include <cctype>
#include <cstdlib>
#include <ostream>

#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/text/pretty_printer.h"

namespace krel::gpu {

bool gpu_debug_switch_on(const GPURuntimeNames& runtime) {
    const char* value = std::getenv(runtime.debug_variable);
    if (value == nullptr) {
        return false;
    }
    std::string lowered(value);
    for (char& c : lowered) {
        // The cast to unsigned char comes first because tolower is undefined for a negative char
        // other than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lowered == "1" || lowered == "true";
}

void print_gpu_status_check(codegen::PrettyPrinter& stream,
                            const codegen::LanguageExtension& language_extension,
                            const GPURuntimeNames& runtime, const std::string& variable) {
    const std::string& prefix = language_extension.externals_prefix();
    stream << "if (" << variable << " != " << runtime.api << "Success) {" << std::endl;
    stream.changeIndent(4);
    // The doubled backslash puts a backslash and an n, not a line break, inside the generated
    // string literal.
    stream << prefix << "fprintf(stderr, \"" << runtime.label << " error: %s File: %s, Line: %d\\n\", "
           << runtime.api << "GetErrorString(" << variable << "), __FILE__, __LINE__);" << std::endl;
    stream << prefix << "exit(EXIT_FAILURE);" << std::endl;
    stream.changeIndent(-4);
    stream << "}" << std::endl;
}

void print_gpu_launch_check(codegen::PrettyPrinter& stream,
                            const codegen::LanguageExtension& language_extension,
                            const GPURuntimeNames& runtime) {
    const std::string variable = kGPULaunchStatusVariable;
    if (gpu_debug_switch_on(runtime)) {
        stream << runtime.api << "Error_t " << variable << " = " << runtime.api << "DeviceSynchronize();"
               << std::endl;
        print_gpu_status_check(stream, language_extension, runtime, variable);
        // Assigns to the variable declared above, so the synchronisation's result has to be
        // checked before this line overwrites it.
        stream << variable << " = " << runtime.api << "GetLastError();" << std::endl;
    } else {
        stream << runtime.api << "Error_t " << variable << " = " << runtime.api << "GetLastError();"
               << std::endl;
    }
    print_gpu_status_check(stream, language_extension, runtime, variable);
}

}  // namespace krel::gpu
