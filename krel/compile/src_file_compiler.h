// Turns the output of one code generator into files in an output folder and into one shared library:
// writes the header itself, hands the main source and every file snippet to an executor as work items
// (snippets of some extensions go to sub-compilers, such as a CUDA compiler for "cu" files), waits for
// them and links the objects. Every tool runs as a list of words (see process_runner.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "krel/compile/codegen_build_pool.h"
#include "krel/ir/traced_exception.h"

namespace krel {
class StructuredKREL;
namespace passes {
class CodegenStatistics;
}
namespace codegen {
class CodeGenerator;
class CodeSnippet;
class CodeSnippetFactory;
}  // namespace codegen
}  // namespace krel

namespace vexo::compile {

// A setting a compiler needs was never given (an output folder, a source extension, a compiler): still a
// std::bad_optional_access, but one that says which setting is missing.
class MissingSettingError : public std::bad_optional_access, public krel::TracedException {
public:
    explicit MissingSettingError(const std::string& message);
    const char* what() const noexcept override;

private:
    // Shared so that copying the exception cannot throw.
    std::shared_ptr<const std::string> message_;
};

// Makes the work item for the main source (snippet null) or for one snippet.
class CodegenCompiler {
public:
    virtual ~CodegenCompiler() = default;
    virtual std::unique_ptr<CompileState> create_compile(const krel::StructuredKREL& krel,
                                                         const krel::codegen::CodeSnippet* snippet,
                                                         std::function<void(std::ostream&)> writer) = 0;
};

// What a compiler adds to the link of the library its objects go into.
class LinkOptContributor {
public:
    // Null when it adds nothing.
    virtual const std::vector<std::string>* get_contributed_link_options() const = 0;

protected:
    ~LinkOptContributor() = default;
};

// One library search directory; `rpath` also records it as a run-time search path of the library.
struct LibPath {
    std::filesystem::path path;
    bool rpath = false;

    bool operator==(const LibPath&) const = default;
};

class SrcFileCompiler final : public CodegenCompiler, public LinkOptContributor {
public:
    using Redirects = std::unordered_map<std::string, std::unique_ptr<SrcFileCompiler>>;

    // Built by SrcFileCompilerBuilder. Extensions come without the full stop. `common_args` go to every
    // compile and link command, `compile_args` (include directories, then compile options) to compile
    // commands only; each entry is one word. Keeps the process-wide code-generation statistics when they
    // are enabled at this moment.
    SrcFileCompiler(const std::filesystem::path& output_dir, const std::string& src_extension,
                    const std::string& header_extension, const std::string& bin_extension,
                    const std::optional<std::string>& compiler, const std::optional<std::string>& linker,
                    const std::vector<std::string>& common_args, const std::vector<std::string>& compile_args,
                    const std::vector<LibPath>& lib_paths, const std::vector<std::string>& link_options,
                    bool link_immediately, Redirects redirects,
                    const std::vector<std::string>& contributed_link_options);
    ~SrcFileCompiler() override;

    // output folder / (function name + "." + header extension).
    std::filesystem::path generate_header_path(const krel::StructuredKREL& krel) const;

    // A fresh factory bound to the output folder and the header path, for the generator of `krel`.
    std::shared_ptr<krel::codegen::CodeSnippetFactory>
    create_snippet_factory(const krel::StructuredKREL& krel) const;

    // Writes the header (kept as it is when sources are reused and it exists) and returns its path.
    // std::runtime_error naming the path when it cannot be opened or written; a generator that fails
    // leaves no header behind.
    std::filesystem::path emit_header(const krel::StructuredKREL& krel,
                                      krel::codegen::CodeGenerator& generator);

    // Redirected by the snippet's extension to a sub-compiler (one level), else made here.
    std::unique_ptr<CompileState> create_compile(const krel::StructuredKREL& krel,
                                                 const krel::codegen::CodeSnippet* snippet,
                                                 std::function<void(std::ostream&)> writer) override;
    std::unique_ptr<CompileState> do_create_compile(const krel::StructuredKREL& krel,
                                                    const krel::codegen::CodeSnippet* snippet,
                                                    std::function<void(std::ostream&)> writer);

    // Waits for the items so far (writing the main source makes the snippets), then calls fn on every
    // snippet of the generator's factory that becomes a file, in the order of their names, so that the
    // same program always builds and links in the same order.
    void for_each_file_snippet(krel::codegen::CodeGenerator& generator, CompileExecutor& executor,
                               const std::function<void(const krel::codegen::CodeSnippet&)>& fn);

    // Header, main source, snippets, wait, link for the generator's IR: returns output folder / (lib_name +
    // "." + bin extension).
    // The first failure of an item (or of the link) leaves this call; files written so far stay.
    std::filesystem::path process(krel::codegen::CodeGenerator& generator, CompileExecutor& executor,
                                  const std::string& lib_name, bool reuse_sources);

    const std::vector<std::string>* get_contributed_link_options() const override;

    // The words of the three commands; MissingSettingError without a compiler (the link: without a linker
    // and a compiler).
    std::vector<std::string> compile_command(const std::filesystem::path& src,
                                             const std::filesystem::path& obj) const;
    std::vector<std::string> compile_and_link_command(const std::filesystem::path& src,
                                                      const std::filesystem::path& out) const;
    // Every object of the executor's items in their order, each contributor's link options once.
    std::vector<std::string> link_command(CompileExecutor& executor, const std::filesystem::path& out) const;
    // "-L" and the path per library directory (and "-Wl,-rpath,<path>" when asked), then the link options.
    void add_link_args(std::vector<std::string>& command) const;

    // Run the commands; true or std::runtime_error "Compilation failed: ", "Build failed: ", "Link failed: "
    // followed by the command as a shell-quoted line.
    bool run_compiler(const std::filesystem::path& src, const std::filesystem::path& obj) const;
    bool run_compile_and_link_single(const std::filesystem::path& src,
                                     const std::filesystem::path& out) const;
    // With statistics: each object item's times, then "<function>@link".
    void run_link(const krel::StructuredKREL& krel, CompileExecutor& executor,
                  const std::filesystem::path& out) const;

    const std::filesystem::path& output_dir() const { return output_dir_; }
    const std::optional<std::string>& compiler() const { return compiler_; }
    const std::optional<std::string>& linker() const { return linker_; }
    const std::vector<std::string>& common_args() const { return common_args_; }
    const std::vector<std::string>& compile_args() const { return compile_args_; }
    const std::vector<LibPath>& lib_paths() const { return lib_paths_; }
    const std::vector<std::string>& link_options() const { return link_options_; }
    const std::string& src_extension() const { return src_extension_; }
    const std::string& header_extension() const { return header_extension_; }
    const std::string& bin_extension() const { return bin_extension_; }
    bool link_immediately() const { return link_immediately_; }
    const Redirects& redirects() const { return redirects_; }
    bool collects_statistics() const { return statistics_ != nullptr; }
    bool reuse_sources() const { return reuse_sources_; }

private:
    std::filesystem::path output_dir_;
    std::optional<std::string> compiler_;
    std::optional<std::string> linker_;
    std::vector<std::string> common_args_;
    std::vector<std::string> compile_args_;
    std::vector<LibPath> lib_paths_;
    std::vector<std::string> link_options_;
    std::string src_extension_;
    std::string header_extension_;
    std::string bin_extension_;
    bool link_immediately_;
    Redirects redirects_;
    std::vector<std::string> contributed_link_options_;
    krel::passes::CodegenStatistics* statistics_;
    bool reuse_sources_ = false;
};

}  // namespace vexo::compile
