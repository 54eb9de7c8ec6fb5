// The work item for one generated source file: codegen() writes the file through the writer its creator
// supplied, compile() turns it into an object, into a finished binary, or nothing, as its output type
// says. Both steps are timed for the code-generation statistics, which the link step reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "krel/compile/codegen_build_pool.h"

namespace krel {
class StructuredKREL;
namespace passes {
class CodegenStatistics;
}
namespace codegen {
class CodeSnippet;
}
}  // namespace krel

namespace vexo::compile {

class SrcFileCompiler;

// Runs the writer into the open file and closes it; when the writer throws, the file is closed and removed
// before the exception goes on, so that no half-written source is left to compile.
void write_or_remove(std::ofstream& file, const std::filesystem::path& path,
                     const std::function<void(std::ostream&)>& writer);

enum class FileCompileOutputType : int {
    Object = 0,                // compiled to an object file, linked later
    CompileAndLinkSingle = 1,  // compiled and linked alone into a finished binary
    CodegenOnly = 2,           // the source file is the product
};

class FileCompileState final : public CompileState {
public:
    // `snippet` is null for the main source; only its name and extension are kept.
    FileCompileState(SrcFileCompiler& creator, const krel::codegen::CodeSnippet* snippet,
                     const std::filesystem::path& src, const std::filesystem::path& out,
                     FileCompileOutputType type, std::function<void(std::ostream&)> writer);

    // Writes the source (an empty writer writes nothing). When the creator reuses sources and the file
    // exists, the writer still runs, into a discarded buffer, and the file keeps its content and time.
    // std::runtime_error naming the path when the file cannot be opened or written. A writer that fails
    // leaves no file behind, so that a later run reusing sources cannot compile half a source.
    bool codegen() override;
    // Runs the creator's compiler for Object and CompileAndLinkSingle; its failures pass through.
    // CodegenOnly runs nothing but fails, naming the path, when the source file does not exist.
    // std::runtime_error "Unknown output type" for any other value.
    bool compile() override;
    const CodegenCompiler* creator() const override;

    SrcFileCompiler& compiler() const { return creator_; }
    const std::filesystem::path& src_path() const { return src_path_; }
    const std::filesystem::path& out_path() const { return out_path_; }
    FileCompileOutputType output_type() const { return output_type_; }
    bool has_obj_to_link() const { return output_type_ == FileCompileOutputType::Object; }
    std::uint64_t codegen_ms() const { return codegen_ms_; }
    std::uint64_t compile_ms() const { return compile_ms_; }

    // "<function>@gen" (a snippet: "<function>:<snippet>.<extension>@gen") with the codegen time, then
    // "@compile" for an object or "@build" for a finished binary with the compile time.
    void record_stats(const krel::StructuredKREL& krel, krel::passes::CodegenStatistics& statistics) const;

private:
    SrcFileCompiler& creator_;
    // name + "." + extension of the snippet; absent for the main source.
    std::optional<std::string> snippet_file_;
    std::filesystem::path src_path_;
    std::filesystem::path out_path_;
    FileCompileOutputType output_type_;
    std::function<void(std::ostream&)> writer_;
    std::uint64_t codegen_ms_ = 0;
    std::uint64_t compile_ms_ = 0;
};

}  // namespace vexo::compile
