/*
 * Gathers settings in plain fields and turns them into one SrcFileCompiler when build() is called.
 * Include directories stay apart from the compile options until then, so their flags precede the
 * options whatever order the setters ran in. A redirected sub-builder takes another path: it is
 * built as soon as it is handed in, and only the finished compiler is kept. build() gives those
 * sub-compilers away but leaves the other settings in place, so a second build() repeats the
 * settings without the redirects.
 */
#include "krel/compile/src_file_compiler_builder.h"

#include <algorithm>
#include <utility>

namespace vexo::compile {

namespace {

// The two vectors must be different objects: inserting a vector's own range into itself is
// undefined, because the insertion may reallocate the storage being read.
template <class T> void append_all(std::vector<T>& to, const std::vector<T>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// An absent path stays absent instead of becoming an empty string, so build() can pass on that no
// compiler or linker is set.
std::optional<std::string> path_text(const std::optional<std::filesystem::path>& p) {
    return p ? std::optional<std::string>(p->string()) : std::nullopt;
}

}  // namespace

SrcFileCompilerBuilder::SrcFileCompilerBuilder() = default;
SrcFileCompilerBuilder::~SrcFileCompilerBuilder() = default;
SrcFileCompilerBuilder::SrcFileCompilerBuilder(SrcFileCompilerBuilder&&) noexcept = default;
SrcFileCompilerBuilder& SrcFileCompilerBuilder::operator=(SrcFileCompilerBuilder&&) noexcept = default;

SrcFileCompilerBuilder& SrcFileCompilerBuilder::set_output_dir(const std::filesystem::path& dir) {
    output_dir = dir;
    return *this;
}

SrcFileCompilerBuilder& SrcFileCompilerBuilder::set_compiler(const std::filesystem::path& path) {
    compiler = path;
    return *this;
}

SrcFileCompilerBuilder& SrcFileCompilerBuilder::set_linker(const std::filesystem::path& path) {
    linker = path;
    return *this;
}

SrcFileCompilerBuilder& SrcFileCompilerBuilder::set_src_extension(const std::string& extension) {
    src_extension = extension;
    return *this;
}

SrcFileCompilerBuilder& SrcFileCompilerBuilder::set_bin_extension(const std::string& extension) {
    bin_extension = extension;
    return *this;
}

SrcFileCompilerBuilder& SrcFileCompilerBuilder::set_link_immediately(bool value) {
    link_immediately = value;
    return *this;
}

// Works by dropping the compiler, so a later set_compiler or inherit can bring one back; call it
// after those.
SrcFileCompilerBuilder& SrcFileCompilerBuilder::codegen_only() {
    compiler.reset();
    return *this;
}

SrcFileCompilerBuilder& SrcFileCompilerBuilder::add_common_option(const std::string& option) {
    common_options.push_back(option);
    return *this;
}

SrcFileCompilerBuilder& SrcFileCompilerBuilder::add_compile_option(const std::string& option) {
    compile_options.push_back(option);
    return *this;
}

bool SrcFileCompilerBuilder::remove_compile_option(const std::string& option) {
    // With duplicates only the earliest goes: removing "-O2" from {"-O2", "-g", "-O2"} leaves
    // {"-g", "-O2"}.
    const auto it = std::find(compile_options.begin(), compile_options.end(), option);
    if (it == compile_options.end()) {
        return false;
    }
    compile_options.erase(it);
    return true;
}

SrcFileCompilerBuilder& SrcFileCompilerBuilder::add_link_option(const std::string& option) {
    link_options.push_back(option);
    return *this;
}

SrcFileCompilerBuilder& SrcFileCompilerBuilder::add_include_path(const std::filesystem::path& dir) {
    include_paths.push_back(dir);
    return *this;
}

SrcFileCompilerBuilder& SrcFileCompilerBuilder::add_library_path(const std::filesystem::path& dir,
                                                                 bool rpath) {
    library_paths.push_back(LibPath{dir, rpath});
    return *this;
}

SrcFileCompilerBuilder& SrcFileCompilerBuilder::add_library_path(const std::filesystem::path& dir) {
    return add_library_path(dir, false);
}

SrcFileCompilerBuilder&
SrcFileCompilerBuilder::contribute_parent_link_options(const std::vector<std::string>& options) {
    append_all(parent_link_options, options);
    return *this;
}

SrcFileCompilerBuilder& SrcFileCompilerBuilder::inherit(const SrcFileCompilerBuilder& parent,
                                                        bool with_sources) {
    // Plain assignments, so a value unset in the parent also clears the one held here. The linker,
    // link options, library directories, binary extension and redirects are not taken over in
    // either mode.
    output_dir = parent.output_dir;
    compiler = parent.compiler;
    paths = parent.paths;
    // The source extension is left as it was on this path; if it was never set, the caller must
    // set it before build().
    if (!with_sources) {
        return *this;
    }
    src_extension = parent.src_extension;
    // Copies first: a builder may inherit from itself.
    const std::vector<std::filesystem::path> parent_includes = parent.include_paths;
    const std::vector<std::string> parent_common = parent.common_options;
    const std::vector<std::string> parent_compile = parent.compile_options;
    // Own entries {a} and parent entries {b} give {a, b}; inheriting from itself turns {a} into
    // {a, a}.
    append_all(include_paths, parent_includes);
    append_all(common_options, parent_common);
    append_all(compile_options, parent_compile);
    return *this;
}

SrcFileCompilerBuilder&
SrcFileCompilerBuilder::set_from_paths(std::shared_ptr<util::DefaultVexoPaths> install) {
    if (install) {
        append_all(include_paths, install->get_default_include_paths());
        for (const std::filesystem::path& dir : install->get_default_library_paths()) {
            add_library_path(dir, true);
        }
    }
    // Must come last, as the pointer is moved away here. It also runs for a null pointer, which
    // then replaces the paths kept so far.
    return CodegenCompilerBuilderBase::set_from_paths(std::move(install));
}

SrcFileCompilerBuilder& SrcFileCompilerBuilder::redirect_snippet(const std::string& extension,
                                                                 SrcFileCompilerBuilder sub) {
    // The right side is evaluated first, so when the sub-builder lacks a setting and throws, the
    // earlier redirect for this extension stays.
    redirects[extension] = sub.build();
    return *this;
}

std::unique_ptr<SrcFileCompiler> SrcFileCompilerBuilder::build() {
    if (!output_dir) {
        throw MissingSettingError("SrcFileCompilerBuilder: no output directory is set");
    }
    if (!src_extension) {
        throw MissingSettingError("SrcFileCompilerBuilder: no source extension is set");
    }
    // A local list, so that repeated builds don't pile up flags in compile_options. Directories /a
    // and /b with the option -O2 give "-I", "/a", "-I", "/b", "-O2".
    std::vector<std::string> compile_args;
    for (const std::filesystem::path& dir : include_paths) {
        compile_args.push_back("-I");
        compile_args.push_back(dir.string());
    }
    append_all(compile_args, compile_options);
    auto result = std::make_unique<SrcFileCompiler>(
        *output_dir, *src_extension, "h", bin_extension, path_text(compiler), path_text(linker),
        common_options, compile_args, library_paths, link_options, link_immediately, std::move(redirects),
        parent_link_options);
    // A moved-from container has an unspecified content; clearing it makes the builder's state
    // definite.
    redirects.clear();
    return result;
}

}  // namespace vexo::compile
