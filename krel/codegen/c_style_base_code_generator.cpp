/*
 * Turns the text that the hooks gather into the header and the main source of a CPU program. The
 * hooks fill the printers and the shared snippet factory, and write_main_source_body then reads
 * both, so it has to come after dispatch_globals and dispatch_schedule. One route is generate
 * followed by as_source, which buffers the header text in members; the other is emit_header and
 * emit_main_source, which write to the caller's printer and stream. Both routes share the same
 * body writer, so the source text keeps one layout.
 */
#include "krel/codegen/c_style_base_code_generator.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "krel/codegen/arg_capture_plan.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/traced_exception.h"

namespace krel::codegen {

namespace {

// The line sets define no order; sorted, the same program always gives the same text.
void write_lines(std::ostream& out, const std::unordered_set<std::string>& lines) {
    std::vector<std::string> sorted(lines.begin(), lines.end());
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& line : sorted) {
        out << line << std::endl;
    }
}

// Writes nothing when no dispatcher has asked for the snippet, so an entry function without
// one-time code gets no line for it.
void write_snippet_if_present(std::ostream& out, const CodeSnippetFactory& factory, const std::string& name) {
    if (const auto it = factory.find(name); it != factory.snippets().end()) {
        out << it->second.stream().str() << std::endl;
    }
}

}  // namespace

CStyleBaseCodeGenerator::CStyleBaseCodeGenerator(StructuredKREL& ir,
                                                 analysis::AnalysisManager& analysis_manager,
                                                 InstrumentationPlan& instrumentation_plan,
                                                 ArgCapturePlan& capture_plan,
                                                 std::shared_ptr<CodeSnippetFactory> snippet_factory,
                                                 const std::string& externals_prefix)
    : CodeGenerator(ir, analysis_manager, instrumentation_plan, capture_plan, std::move(snippet_factory),
                    externals_prefix) {
    // Runs after the base constructor, so a null snippet factory is reported before a wrong
    // function type.
    if (!(ir.type() == FunctionType_CPU)) {
        throw Traced<std::runtime_error>("CStyleBaseCodeGenerator can only be used for CPU KRELs");
    }
}

bool CStyleBaseCodeGenerator::generate() {
    // The header hooks write into includes_stream_ and classes_stream_ here, where as_source later
    // picks them up; no file is touched yet.
    dispatch_includes();
    dispatch_structures();
    dispatch_globals();
    dispatch_schedule();
    return true;
}

bool CStyleBaseCodeGenerator::emit_header(PrettyPrinter& printer) {
    printer << "#pragma once" << std::endl;
    dispatch_header(printer);
    return true;
}

bool CStyleBaseCodeGenerator::emit_main_source(std::ostream& out, const std::filesystem::path& header_path) {
    out << "#include \"" << header_path.filename().string() << "\"" << std::endl;
    // Both hooks must finish before the body is written, because it copies globals_stream_,
    // main_stream_ and the factory's contents as they stand at that moment. The include line above
    // depends on the path alone and can go out first.
    dispatch_globals();
    dispatch_schedule();
    write_main_source_body(out);
    return true;
}

void CStyleBaseCodeGenerator::write_main_source_body(std::ostream& out) {
    const CodeSnippetFactory& factory = *snippet_factory_;
    // An array argument of a symbolic extent is declared and indexed through a variable-length array type,
    // a Clang extension this code relies on: its warning would reach the user on every compile. The
    // source alone, not the header a front end may include, says so; a compiler without the warning
    // (GCC, or a Clang before it) reads nothing.
    out << "#if defined(__clang__)\n#if __has_warning(\"-Wvla-cxx-extension\")\n"
           "#pragma clang diagnostic ignored \"-Wvla-cxx-extension\"\n#endif\n#endif"
        << std::endl;
    // These lines precede the library includes, so a macro defined by one of them is in effect
    // while those headers are read. They come out sorted by text, so no line may rely on having
    // been added before another.
    write_lines(out, factory.globals_snippets());
    std::vector<std::string> includes;
    // Asked for only now, when the schedule has required its libraries: a library that yielded
    // late is still listed with its yielding headers.
    factory.enumerate_includes(includes);
    for (const std::string& include : includes) {
        out << "#include <" << include << ">" << std::endl;
    }
    out << globals_stream_.str() << std::endl;
    append_function_source(out);
}

bool CStyleBaseCodeGenerator::as_source(const std::filesystem::path& header_path,
                                        const std::filesystem::path& source_path) {
    // Opening truncates, so a failure to open the source below returns false with the header
    // already emptied.
    std::ofstream header(header_path, std::ios::out | std::ios::trunc);
    if (!header) {
        return false;
    }
    std::ofstream source(source_path, std::ios::out | std::ios::trunc);
    if (!source) {
        return false;
    }
    header << "#pragma once" << std::endl;
    header << includes_stream_.str() << std::endl;
    header << classes_stream_.str() << std::endl;
    // Closing flushes the buffer and sets the fail bit if that does not work, so the test at the
    // end also covers the last bytes.
    header.close();

    source << "#include \"" << header_path.filename().string() << "\"" << std::endl;
    write_main_source_body(source);
    source.close();
    // A full disk or a failed flush must not pass for a written file.
    return !header.fail() && !source.fail();
}

void CStyleBaseCodeGenerator::append_function_source(std::ostream& out) {
    const CodeSnippetFactory& factory = *snippet_factory_;
    // The capture context goes to file scope ahead of the entry function, and only when the plan
    // holds at least one node.
    if (!capture_plan_.node_plans().empty()) {
        emit_capture_context_init(out);
    }
    out << function_definition() << std::endl;
    out << "{" << std::endl;
    // One-time initialisation comes first and its counterpart last, with setup, body and teardown
    // between them. All share one function scope, so a variable declared by a setup line is
    // visible in the body and in teardown. Teardown lines are sorted by text, not in reverse order
    // of setup, so they must not depend on each other.
    write_snippet_if_present(out, factory, "init_once");
    write_lines(out, factory.setup_snippets());
    out << main_stream_.str() << std::endl;
    write_lines(out, factory.teardown_snippets());
    write_snippet_if_present(out, factory, "deinit_once");
    out << "}" << std::endl;
}

void CStyleBaseCodeGenerator::dispatch_header(PrettyPrinter& printer) {
    dispatch_header_includes(printer);
    dispatch_header_structures(printer);
}

void CStyleBaseCodeGenerator::dispatch_includes() {
    dispatch_header_includes(includes_stream_);
}

void CStyleBaseCodeGenerator::dispatch_structures() {
    dispatch_header_structures(classes_stream_);
}

}  // namespace krel::codegen
