#pragma once

#include <ostream>

#include "krel/codegen/c_string_literal.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/text/pretty_printer.h"

namespace krel::gpu {

// A kernel file includes the program's generated header. Without a header path (a program printed, not
// compiled) the line goes, as an include of "" could not compile; the compile road always passes one.
inline void include_generated_header(codegen::PrettyPrinter& file, const codegen::CodeSnippetFactory& factory,
                                     bool blank_line_after = true) {
    if (factory.header_path().empty()) {
        return;
    }
    file << "#include " << codegen::c_string_literal(factory.header_path().filename().string()) << std::endl;
    if (blank_line_after) {
        file << std::endl;
    }
}

}  // namespace krel::gpu
