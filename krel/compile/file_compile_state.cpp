/*
 * Carries one source file through two steps, generation and then compilation, and keeps the
 * duration of each. Generation runs the stored writer into the source path; compilation picks the
 * creator's matching compiler call by output type, or just checks that the source exists. The
 * statistics are read from the stored durations, so they are meaningful once both steps have run;
 * until then the durations are zero.
 */
#include "krel/compile/file_compile_state.h"

#include "krel/codegen/code_snippet_factory.h"
#include "krel/compile/src_file_compiler.h"
#include "krel/compile/step_clock.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/traced_exception.h"
#include "krel/statistics/codegen_statistics.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace vexo::compile {

void write_or_remove(std::ofstream& file, const std::filesystem::path& path,
                     const std::function<void(std::ostream&)>& writer) {
    try {
        writer(file);
    } catch (...) {
        file.close();
        // The overload with an error code does not throw on a failed removal, so the writer's own
        // exception is the one that leaves.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw;
    }
    // Closing flushes the buffer, and a failed flush sets the stream's fail state, which the
    // caller tests afterwards.
    file.close();
}

// The creator is held by reference and must outlive this object; the snippet is read here and its
// pointer is not stored.
FileCompileState::FileCompileState(SrcFileCompiler& creator, const krel::codegen::CodeSnippet* snippet,
                                   const std::filesystem::path& src, const std::filesystem::path& out,
                                   FileCompileOutputType type, std::function<void(std::ostream&)> writer)
    : creator_(creator),
      snippet_file_(snippet != nullptr
                        ? std::optional<std::string>(snippet->name() + "." + snippet->extension())
                        : std::nullopt),
      src_path_(src), out_path_(out), output_type_(type), writer_(std::move(writer)) {}

bool FileCompileState::codegen() {
    // Without a writer the step succeeds at once and its duration stays zero.
    if (!writer_) {
        return true;
    }
    const StepClock::time_point start = StepClock::now();
    if (creator_.reuse_sources() && std::filesystem::exists(src_path_)) {
        // The writer still runs: writing the main source is what makes the snippets.
        std::ostringstream discarded;
        writer_(discarded);
    } else {
        std::ofstream file(src_path_, std::ios::out | std::ios::trunc);
        if (!file) {
            throw krel::Traced<std::runtime_error>("Cannot open the source file \"" + src_path_.string() +
                                                   "\" for writing");
        }
        write_or_remove(file, src_path_, writer_);
        // Tested after the close, so it covers errors from the writer's output as well as from the
        // final flush.
        if (file.fail()) {
            throw krel::Traced<std::runtime_error>("Cannot write the source file \"" + src_path_.string() +
                                                   "\"");
        }
    }
    codegen_ms_ = elapsed_ms(start);
    return true;
}

bool FileCompileState::compile() {
    const StepClock::time_point start = StepClock::now();
    bool result = false;
    switch (output_type_) {
    case FileCompileOutputType::CodegenOnly:
        if (!std::filesystem::exists(src_path_)) {
            throw krel::Traced<std::runtime_error>("No source file was generated at \"" + src_path_.string() +
                                                   "\"");
        }
        result = true;
        break;
    case FileCompileOutputType::Object:
        result = creator_.run_compiler(src_path_, out_path_);
        break;
    case FileCompileOutputType::CompileAndLinkSingle:
        result = creator_.run_compile_and_link_single(src_path_, out_path_);
        break;
    // The enum has a fixed underlying type, so a cast integer such as 3 can arrive here.
    default:
        throw krel::Traced<std::runtime_error>("Unknown output type");
    }
    // Reached on a false result too, so an unsuccessful compile is still timed; an exception
    // leaves the duration unchanged.
    compile_ms_ = elapsed_ms(start);
    return result;
}

const CodegenCompiler* FileCompileState::creator() const {
    return &creator_;
}

void FileCompileState::record_stats(const krel::StructuredKREL& krel,
                                    krel::passes::CodegenStatistics& statistics) const {
    std::string base = krel.name();
    // For a function "f" and a snippet file "k.cu" the base is "f:k.cu", which keeps its entries
    // apart from those of the main source, "f".
    if (snippet_file_) {
        base += ":" + *snippet_file_;
    }
    statistics.add_codegen(base + "@gen", codegen_ms_);
    // A source-only item gets no second entry, because no compiler ran for it.
    if (output_type_ == FileCompileOutputType::Object) {
        statistics.add_codegen(base + "@compile", compile_ms_);
    } else if (output_type_ == FileCompileOutputType::CompileAndLinkSingle) {
        statistics.add_codegen(base + "@build", compile_ms_);
    }
}

}  // namespace vexo::compile
