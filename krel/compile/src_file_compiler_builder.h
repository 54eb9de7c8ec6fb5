// Collects the settings of one SrcFileCompiler option by option and then creates it: output folder,
// compiler and linker, extensions, option lists, include and library directories, the link options it
// hands to a parent, and sub-compilers that take over the snippet files of an extension. Every setter
// returns the builder, so calls chain; lists keep their order and their duplicates.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "krel/compile/src_file_compiler.h"
#include "krel/compile/vexo_paths.h"

namespace vexo::compile {

template <class Builder> class CodegenCompilerBuilderBase {
public:
    virtual ~CodegenCompilerBuilderBase() = default;

    // Keeps the install paths; the concrete builder first takes their default directories.
    virtual Builder& set_from_paths(std::shared_ptr<util::DefaultVexoPaths> paths) {
        this->paths = std::move(paths);
        return static_cast<Builder&>(*this);
    }

    std::shared_ptr<util::DefaultVexoPaths> paths;

protected:
    CodegenCompilerBuilderBase() = default;
    CodegenCompilerBuilderBase(const CodegenCompilerBuilderBase&) = default;
    CodegenCompilerBuilderBase(CodegenCompilerBuilderBase&&) noexcept = default;
    CodegenCompilerBuilderBase& operator=(const CodegenCompilerBuilderBase&) = default;
    CodegenCompilerBuilderBase& operator=(CodegenCompilerBuilderBase&&) noexcept = default;
};

class SrcFileCompilerBuilder final : public CodegenCompilerBuilderBase<SrcFileCompilerBuilder> {
public:
    SrcFileCompilerBuilder();
    ~SrcFileCompilerBuilder() override;
    SrcFileCompilerBuilder(SrcFileCompilerBuilder&&) noexcept;
    SrcFileCompilerBuilder& operator=(SrcFileCompilerBuilder&&) noexcept;

    SrcFileCompilerBuilder& set_output_dir(const std::filesystem::path& dir);
    SrcFileCompilerBuilder& set_compiler(const std::filesystem::path& compiler);
    SrcFileCompilerBuilder& set_linker(const std::filesystem::path& linker);
    // Extensions without the full stop.
    SrcFileCompilerBuilder& set_src_extension(const std::string& extension);
    SrcFileCompilerBuilder& set_bin_extension(const std::string& extension);
    SrcFileCompilerBuilder& set_link_immediately(bool link_immediately);
    // Sources are written, nothing is compiled.
    SrcFileCompilerBuilder& codegen_only();

    // Each option is one word of the command.
    SrcFileCompilerBuilder& add_common_option(const std::string& option);
    SrcFileCompilerBuilder& add_compile_option(const std::string& option);
    // Erases the first equal entry; false (and no change) when there is none.
    bool remove_compile_option(const std::string& option);
    SrcFileCompilerBuilder& add_link_option(const std::string& option);
    SrcFileCompilerBuilder& add_include_path(const std::filesystem::path& dir);
    SrcFileCompilerBuilder& add_library_path(const std::filesystem::path& dir, bool rpath);
    SrcFileCompilerBuilder& add_library_path(const std::filesystem::path& dir);
    SrcFileCompilerBuilder& contribute_parent_link_options(const std::vector<std::string>& options);

    // Starts a sub-builder from a main builder: output folder, compiler and paths always (a parent
    // without a compiler makes this one code-generation only); with sources also the source extension,
    // and the parent's include directories, common and compile options after this builder's own.
    SrcFileCompilerBuilder& inherit(const SrcFileCompilerBuilder& parent, bool with_sources);

    // Adds the default include directories and the default library directories (with run-time paths)
    // of `paths`, then keeps them. A null pointer adds nothing.
    SrcFileCompilerBuilder& set_from_paths(std::shared_ptr<util::DefaultVexoPaths> paths) override;

    // Builds `sub` at once (so it must be complete) and makes it the compiler of the snippets with this
    // extension, replacing an earlier one.
    SrcFileCompilerBuilder& redirect_snippet(const std::string& extension, SrcFileCompilerBuilder sub);

    // The compiler. MissingSettingError (a std::bad_optional_access) without an output folder or a source
    // extension; the builder is then unchanged. The sub-compilers move into the result.
    std::unique_ptr<SrcFileCompiler> build();

    std::optional<std::filesystem::path> output_dir;
    std::optional<std::filesystem::path> compiler;
    std::optional<std::filesystem::path> linker;
    std::optional<std::string> src_extension;
    std::string bin_extension = "elf";
    std::vector<std::string> common_options;
    std::vector<std::string> compile_options;
    std::vector<std::string> link_options;
    std::vector<std::filesystem::path> include_paths;
    std::vector<LibPath> library_paths;
    bool link_immediately = false;
    SrcFileCompiler::Redirects redirects;
    std::vector<std::string> parent_link_options;
};

}  // namespace vexo::compile
