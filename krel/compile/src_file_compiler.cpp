/*
 * Takes one code generator's output through to a linked library. process() writes the header on
 * the calling thread, then queues the main source and afterwards the snippets as work items, and
 * finally links their objects. The order matters: the snippets are complete only once the main
 * source has been written, and the objects only once the items have finished, so the executor is
 * awaited before both steps. Building a command is kept apart from running it. Sub-compilers are
 * of the same class and receive the reuse flag from process().
 */
#include "krel/compile/src_file_compiler.h"

#include "krel/codegen/code_generator.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/compile/file_compile_state.h"
#include "krel/compile/step_clock.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/platform/process_runner.h"
#include "krel/statistics/codegen_statistics.h"
#include "krel/text/pretty_printer.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace vexo::compile {

// The text is allocated once, here; copies of the exception share it.
MissingSettingError::MissingSettingError(const std::string& message)
    : message_(std::make_shared<const std::string>(message)) {}

const char* MissingSettingError::what() const noexcept {
    return message_->c_str();
}

namespace {

void append_words(std::vector<std::string>& command, const std::vector<std::string>& words) {
    command.insert(command.end(), words.begin(), words.end());
}

}  // namespace

// The statistics pointer doubles as the on/off switch: it is null when statistics are disabled at
// construction, and later code tests the pointer, not the setting.
SrcFileCompiler::SrcFileCompiler(
    const std::filesystem::path& output_dir, const std::string& src_extension,
    const std::string& header_extension, const std::string& bin_extension,
    const std::optional<std::string>& compiler, const std::optional<std::string>& linker,
    const std::vector<std::string>& common_args, const std::vector<std::string>& compile_args,
    const std::vector<LibPath>& lib_paths, const std::vector<std::string>& link_options,
    bool link_immediately, Redirects redirects, const std::vector<std::string>& contributed_link_options)
    : output_dir_(output_dir), compiler_(compiler), linker_(linker), common_args_(common_args),
      compile_args_(compile_args), lib_paths_(lib_paths), link_options_(link_options),
      src_extension_(src_extension), header_extension_(header_extension), bin_extension_(bin_extension),
      link_immediately_(link_immediately), redirects_(std::move(redirects)),
      contributed_link_options_(contributed_link_options),
      statistics_(krel::passes::CodegenStatistics::instance().enabled
                      ? &krel::passes::CodegenStatistics::instance()
                      : nullptr) {}

SrcFileCompiler::~SrcFileCompiler() = default;

std::filesystem::path SrcFileCompiler::generate_header_path(const krel::StructuredKREL& krel) const {
    return output_dir_ / (krel.name() + "." + header_extension_);
}

std::shared_ptr<krel::codegen::CodeSnippetFactory>
SrcFileCompiler::create_snippet_factory(const krel::StructuredKREL& krel) const {
    const std::pair<std::filesystem::path, std::filesystem::path> paths{output_dir_,
                                                                        generate_header_path(krel)};
    return std::make_shared<krel::codegen::CodeSnippetFactory>(&paths);
}

std::filesystem::path SrcFileCompiler::emit_header(const krel::StructuredKREL& krel,
                                                   krel::codegen::CodeGenerator& generator) {
    const std::filesystem::path header = generate_header_path(krel);
    // A reused header is not compared with what the generator would write now; the caller vouches
    // that it still fits.
    if (reuse_sources_ && std::filesystem::exists(header)) {
        return header;
    }
    std::ofstream file(header, std::ios::out | std::ios::trunc);
    if (!file) {
        throw krel::Traced<std::runtime_error>("Cannot open the header file \"" + header.string() +
                                               "\" for writing");
    }
    write_or_remove(file, header, [&generator](std::ostream& stream) {
        krel::codegen::PrettyPrinter printer(stream, 0, false);
        generator.emit_header(printer);
    });
    if (file.fail()) {
        throw krel::Traced<std::runtime_error>("Cannot write the header file \"" + header.string() + "\"");
    }
    return header;
}

// A sub-compiler brings its own output folder, extensions and commands, so the choice is made
// before any path is formed. Calling its do_create_compile rather than create_compile is what
// stops after one level: the sub-compiler's own redirects are not consulted. The main source has
// no snippet and stays here.
std::unique_ptr<CompileState> SrcFileCompiler::create_compile(const krel::StructuredKREL& krel,
                                                              const krel::codegen::CodeSnippet* snippet,
                                                              std::function<void(std::ostream&)> writer) {
    if (snippet != nullptr) {
        if (auto it = redirects_.find(snippet->extension()); it != redirects_.end()) {
            return it->second->do_create_compile(krel, snippet, std::move(writer));
        }
    }
    return do_create_compile(krel, snippet, std::move(writer));
}

// A function f with source extension "cpp" gives f.cpp and f.o; a snippet k with extension "cu"
// gives k.cu and k.o. With immediate linking and binary extension "so" the outputs are f.so and
// k.so instead. The output name leaves out the source extension, so items sharing a folder need
// different base names.
std::unique_ptr<CompileState> SrcFileCompiler::do_create_compile(const krel::StructuredKREL& krel,
                                                                 const krel::codegen::CodeSnippet* snippet,
                                                                 std::function<void(std::ostream&)> writer) {
    const std::string& base = snippet != nullptr ? snippet->name() : krel.name();
    const std::string& extension = snippet != nullptr ? snippet->extension() : src_extension_;
    const std::string out_extension = link_immediately_ ? bin_extension_ : "o";
    FileCompileOutputType type = FileCompileOutputType::CodegenOnly;
    if (compiler_) {
        type =
            link_immediately_ ? FileCompileOutputType::CompileAndLinkSingle : FileCompileOutputType::Object;
    }
    // Passing *this ties the item to the compiler that made it, which link_command later reads
    // back through item.compiler().
    return std::make_unique<FileCompileState>(*this, snippet, output_dir_ / (base + "." + extension),
                                              output_dir_ / (base + "." + out_extension), type,
                                              std::move(writer));
}

void SrcFileCompiler::for_each_file_snippet(
    krel::codegen::CodeGenerator& generator, CompileExecutor& executor,
    const std::function<void(const krel::codegen::CodeSnippet&)>& fn) {
    // Must come before the factory is read: until the main source is written the set of snippets
    // may be incomplete, and a worker may still be adding to it.
    executor.await_compiles_finished();
    std::vector<const krel::codegen::CodeSnippet*> files;
    for (const auto& [name, snippet] : generator.snippet_factory()->snippets()) {
        if (snippet.is_as_file()) {
            files.push_back(&snippet);
        }
    }
    // Names compare as text, so "k10" comes before "k2".
    std::sort(files.begin(), files.end(),
              [](const krel::codegen::CodeSnippet* a, const krel::codegen::CodeSnippet* b) {
                  return a->name() < b->name();
              });
    for (const krel::codegen::CodeSnippet* snippet : files) {
        fn(*snippet);
    }
}

std::filesystem::path SrcFileCompiler::process(krel::codegen::CodeGenerator& generator,
                                               CompileExecutor& executor, const std::string& lib_name,
                                               bool reuse_sources) {
    // Set before emit_header, which reads it, and copied to the sub-compilers, since redirected
    // items are made by those objects. One level is enough, as create_compile redirects no deeper.
    reuse_sources_ = reuse_sources;
    for (auto& [extension, sub] : redirects_) {
        sub->reuse_sources_ = reuse_sources;
    }
    const krel::StructuredKREL& function = generator.ir();
    const std::filesystem::path header = emit_header(function, generator);
    // The lambda may run later on another thread: it keeps its own copy of the header path but a
    // reference to the generator, which therefore has to live until the executor has finished.
    executor.add_compile_state(create_compile(function, nullptr, [&generator, header](std::ostream& stream) {
        generator.emit_main_source(stream, header);
    }));

    // Started before for_each_file_snippet waits, so the total includes what remains of the main
    // source's work.
    const StepClock::time_point start = StepClock::now();
    for_each_file_snippet(generator, executor, [&](const krel::codegen::CodeSnippet& snippet) {
        // The text is copied out of the snippet now, on the calling thread, so the item needs
        // nothing from the snippet's stream later.
        executor.add_compile_state(
            create_compile(function, &snippet, [text = snippet.stream().str()](std::ostream& stream) {
                stream.write(text.data(), static_cast<std::streamsize>(text.size()));
            }));
    });
    executor.await_compiles_finished();
    if (statistics_ != nullptr) {
        statistics_->add_codegen(executor.is_parallel() ? "snippet_build_total@parallel"
                                                        : "snippet_build_total",
                                 elapsed_ms(start));
    }

    const std::filesystem::path library = output_dir_ / (lib_name + "." + bin_extension_);
    run_link(function, executor, library);
    return library;
}

// Points into this compiler, so the result must not outlive it.
const std::vector<std::string>* SrcFileCompiler::get_contributed_link_options() const {
    return contributed_link_options_.empty() ? nullptr : &contributed_link_options_;
}

void SrcFileCompiler::add_link_args(std::vector<std::string>& command) const {
    for (const LibPath& lib_path : lib_paths_) {
        command.push_back("-L");
        command.push_back(lib_path.path.string());
        if (lib_path.rpath) {
            command.push_back("-Wl,-rpath," + lib_path.path.string());
        }
    }
    append_words(command, link_options_);
}

std::vector<std::string> SrcFileCompiler::compile_command(const std::filesystem::path& src,
                                                          const std::filesystem::path& obj) const {
    if (!compiler_) {
        throw MissingSettingError("No compiler is set to compile \"" + src.string() + "\"");
    }
    // "-c" stops after the object file. compile_args follow common_args, so where a compiler lets
    // the last of two conflicting options win, the compile-only one does.
    std::vector<std::string> command = {*compiler_, "-c"};
    append_words(command, common_args_);
    append_words(command, compile_args_);
    command.push_back(src.string());
    command.push_back("-o");
    command.push_back(obj.string());
    return command;
}

std::vector<std::string> SrcFileCompiler::compile_and_link_command(const std::filesystem::path& src,
                                                                   const std::filesystem::path& out) const {
    if (!compiler_) {
        throw MissingSettingError("No compiler is set to build \"" + src.string() + "\"");
    }
    std::vector<std::string> command = {*compiler_};
    append_words(command, common_args_);
    append_words(command, compile_args_);
    command.push_back(src.string());
    command.push_back("-o");
    command.push_back(out.string());
    // Libraries follow the source, because a linker that reads from left to right takes from a
    // static archive just what is still undefined at that point.
    add_link_args(command);
    return command;
}

// Orders the words as tool, common arguments, objects, link arguments, contributed options,
// output. Contributed options are gathered aside during the walk, so that they end up behind the
// last object.
std::vector<std::string> SrcFileCompiler::link_command(CompileExecutor& executor,
                                                       const std::filesystem::path& out) const {
    if (!linker_ && !compiler_) {
        throw MissingSettingError("No linker or compiler is set to link \"" + out.string() + "\"");
    }
    std::vector<std::string> command = {linker_ ? *linker_ : *compiler_};
    append_words(command, common_args_);
    std::vector<std::string> gathered;
    std::unordered_set<const LinkOptContributor*> contributors;
    executor.for_each_src([&](CompileState& state) {
        // The reference cast throws std::bad_cast for an item of another class, so the executor
        // must hold file items alone.
        const auto& item = dynamic_cast<const FileCompileState&>(state);
        if (!item.has_obj_to_link()) {
            return;
        }
        command.push_back(item.out_path().string());
        const LinkOptContributor* contributor = &item.compiler();
        // Compared by address: three objects from one sub-compiler add its options once, at the
        // first of them. This compiler itself counts as a contributor when it made an object.
        if (contributors.insert(contributor).second) {
            if (const std::vector<std::string>* options = contributor->get_contributed_link_options()) {
                append_words(gathered, *options);
            }
        }
    });
    add_link_args(command);
    append_words(command, gathered);
    command.push_back("-o");
    command.push_back(out.string());
    return command;
}

bool SrcFileCompiler::run_compiler(const std::filesystem::path& src, const std::filesystem::path& obj) const {
    run_command(compile_command(src, obj), "Compilation failed: ", ToolKind::Compiler);
    return true;
}

bool SrcFileCompiler::run_compile_and_link_single(const std::filesystem::path& src,
                                                  const std::filesystem::path& out) const {
    run_command(compile_and_link_command(src, out), "Build failed: ", ToolKind::Compiler);
    return true;
}

void SrcFileCompiler::run_link(const krel::StructuredKREL& krel, CompileExecutor& executor,
                               const std::filesystem::path& out) const {
    // Built before statistics are recorded, so a missing tool setting throws with nothing recorded
    // here.
    const std::vector<std::string> command = link_command(executor, out);
    if (statistics_ != nullptr) {
        executor.for_each_src([&](CompileState& state) {
            const auto& item = dynamic_cast<const FileCompileState&>(state);
            if (item.has_obj_to_link()) {
                item.record_stats(krel, *statistics_);
            }
        });
    }
    const StepClock::time_point start = StepClock::now();
    // Without a linker the compiler drives the link, so a tool that cannot be started is reported
    // as the compiler, with the hint on how to set it. A failure throws and leaves no "@link"
    // time.
    run_command(command, "Link failed: ", linker_ ? ToolKind::Linker : ToolKind::Compiler);
    if (statistics_ != nullptr) {
        statistics_->add_codegen(krel.name() + "@link", elapsed_ms(start));
    }
}

}  // namespace vexo::compile
