/*
 * Loads, transforms, compiles and prints one IR program that the object owns. from_file and parse
 * deserialize JSON into a new object, and its watch is opened with it and closed on destruction.
 * expand changes the IR through run_stage and run_in_frame, which count the change and lend the
 * work a new builder and analysis manager. The compiling and printing methods work on the held IR
 * directly, and dump can also record the paths it used as metadata.
 */
#include "krel/python/py_structured_krel.h"

#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/cpp_code_generator.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/loop_report.h"
#include "krel/compile/compile_entry.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/math_node.h"
#include "krel/passes/einsum_passes.h"
#include "krel/passes/library_node_expansion_pass.h"
#include "krel/passes/local_buffer_reuse.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/tensor_to_pointer_conversion.h"
#include "krel/passes/visitor_pass.h"
#include "krel/serializer/json_serializer.h"
#include "krel/statistics/statistics_scope.h"
#include "krel/visualizer/dot_visualizer.h"

namespace krel::python {

namespace {

// Python maps some standard exceptions to IndexError or ValueError; a document that cannot be read is
// one kind of failure to the caller, so every reading failure leaves as a runtime error with its text.
template <class Read> std::unique_ptr<StructuredKREL> read_document(Read&& read) {
    try {
        return read();
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the document, so it keeps its type.
        throw;
    } catch (const std::logic_error& error) {
        // std::logic_error also covers std::out_of_range and std::invalid_argument. Exception
        // types not listed here pass through unchanged.
        throw Traced<std::runtime_error>(error.what());
    } catch (const std::range_error& error) {
        throw Traced<std::runtime_error>(error.what());
    } catch (const std::overflow_error& error) {
        throw Traced<std::runtime_error>(error.what());
    }
}

}  // namespace

PyStructuredKREL::PyStructuredKREL(std::unique_ptr<StructuredKREL> krel, plugins::Context& context)
    : context_(&context), krel_(std::move(krel)) {
    // Tests the member, since the parameter has been moved from. The watch below dereferences it,
    // so null must be refused first.
    if (!krel_) {
        throw Traced<std::invalid_argument>("StructuredKREL: no IR to hold");
    }
    watch_ = std::make_shared<ProgramWatch>(*krel_);
}

PyStructuredKREL::~PyStructuredKREL() {
    // The body runs before the members are destroyed, so the watch is closed while the IR still
    // exists. Views and managers that share the watch can outlive this object and then find it
    // closed instead of following a dead address.
    watch_->close();
}

std::unique_ptr<PyStructuredKREL> PyStructuredKREL::from_file(const std::string& file_path) {
    auto krel = read_document([&file_path] {
        std::ifstream stream(file_path);
        // Without this test the parser would fail on an empty stream, with a message that does not
        // name the file.
        if (!stream.is_open()) {
            throw Traced<std::runtime_error>("Failed to open KREL file: " + file_path);
        }
        return serializer::JSONSerializer().deserialize(nlohmann::json::parse(stream));
    });
    return std::make_unique<PyStructuredKREL>(std::move(krel));
}

std::unique_ptr<PyStructuredKREL> PyStructuredKREL::parse(const std::string& krel_text) {
    auto krel = read_document(
        [&krel_text] { return serializer::JSONSerializer().deserialize(nlohmann::json::parse(krel_text)); });
    return std::make_unique<PyStructuredKREL>(std::move(krel));
}

// The values are addresses of types the IR owns. They go stale when a pass replaces or removes a
// container, or when this object is destroyed.
std::map<std::string, const types::IType*> PyStructuredKREL::containers() const {
    std::map<std::string, const types::IType*> containers;
    for (const auto& [name, type] : krel_->containers()) {
        containers.emplace(name, &type);
    }
    return containers;
}

// A missing key and a key stored with an empty value both give an empty string; dump_stage asks
// metadata_if_exists where the difference matters.
std::string PyStructuredKREL::metadata(const std::string& key) const {
    const std::string* value = krel_->metadata_if_exists(key);
    return value ? *value : std::string();
}

void PyStructuredKREL::run_stage(const std::string& stage, const StageWork& work) {
    // Lives until the work has returned or thrown, so the scope covers the whole stage.
    const passes::StatisticsScope scope(stage, "Stage");
    run_in_frame(work);
}

void PyStructuredKREL::run_in_frame(const StageWork& work) {
    // Counted before the work: a stage that throws after changing part of the IR still makes views
    // and managers check again.
    watch_->note_change();
    builder::StructuredKRELBuilder builder(*krel_);
    // New for each frame, so the work meets no analysis cached before it. Both objects end with
    // this call, and the work must not keep references to them.
    analysis::AnalysisManager manager(*krel_);
    work(builder, manager);
}

// An unregistered target is no error here; it gives null, and expand then skips the target's own
// pass.
const vexo::target::VexoTarget* PyStructuredKREL::target_record(const std::string& target) const {
    const auto found = context_->targets.find(target);
    return found == context_->targets.end() ? nullptr : found->second;
}

void PyStructuredKREL::expand() {
    expand(vexo::target::TargetOptions{"none", "", false, false});
}

void PyStructuredKREL::expand(const std::string& target, const std::string& category) {
    expand(vexo::target::TargetOptions{target, category, false, false});
}

// All passes run inside one stage and so count as one change: with the watch at 5, views check
// again at 6, however many passes ran. The target's pass goes first, so the general ones work on
// what it leaves.
void PyStructuredKREL::expand(const vexo::target::TargetOptions& options) {
    run_stage("expand",
              [this, &options](builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
                  const vexo::target::VexoTarget* record = target_record(options.target);
                  // The version is tested before expansion_pass is read, so that field is not
                  // touched in a record below version 1.
                  if (record != nullptr && record->version >= 1 && record->expansion_pass != nullptr) {
                      record->expansion_pass(builder, manager, options);
                  }
                  // While the tensor operations are still library nodes: chains of convolution, batch-norm
                  // and ReLU layers write into their first layer's buffer.
                  passes::Pipeline buffer_reuse = passes::local_buffer_reuse_pipeline();
                  buffer_reuse.run(builder, manager);
                  // Einsum nodes are lowered by their own lowering, never by the library-node expansion.
                  passes::Pipeline einsum_expansion = passes::einsum_expansion_pipeline();
                  einsum_expansion.run(builder, manager);
                  passes::LibraryNodeExpansionPass(std::make_shared<passes::MathNodeExpander>())
                      .run(builder, manager, false);
                  passes::VisitorPass<passes::TensorToPointerConversion>().run(builder, manager, false);
                  // A dot node the front end made a CBLAS call stays one: its loop form runs far slower.
                  passes::DotExpansionPass(true).run(builder, manager, false);
              });
}

std::string PyStructuredKREL::compile(const std::string& output_folder, const std::string& target,
                                      const std::string& instrumentation_mode, bool capture_args,
                                      bool debug_build, int threads, bool reuse_sources) {
    // The values are matched to the fields by position. Neighbours such as capture_args and
    // debug_build are both bool, so swapping them would still compile.
    const vexo::compile::CompileRequest request{output_folder, target,  instrumentation_mode, capture_args,
                                                debug_build,   threads, reuse_sources};
    return vexo::compile::compile_program(*krel_, *context_, request).string();
}

void PyStructuredKREL::dump(const std::string& path, const std::string& type, bool dump_dot, bool dump_json,
                            bool record_for_instrumentation) {
    // Comes before any file work, so an IR that fails validation leaves no folder or file behind.
    krel_->validate();
    const std::filesystem::path folder(path);
    const std::filesystem::file_status status = std::filesystem::status(folder);
    if (status.type() == std::filesystem::file_type::not_found ||
        status.type() == std::filesystem::file_type::none) {
        std::filesystem::create_directories(folder);
    }
    // A program "foo" with type "expand" gives "foo.expand"; with an empty type it gives just
    // "foo".
    const std::string base = krel_->name() + (type.empty() ? "" : "." + type);
    if (dump_json) {
        const std::filesystem::path json_path = folder / (base + ".json");
        // Serialized before the file is opened, because opening truncates: if serialization
        // throws, an earlier file keeps its content.
        const std::string text = serializer::JSONSerializer().serialize(*krel_, nullptr, nullptr).dump(2);
        std::ofstream file(json_path, std::ios::out | std::ios::trunc);
        if (!file.is_open()) {
            throw Traced<std::runtime_error>("Failed to open file: " + json_path.string());
        }
        file << text;
        // Closing flushes the buffer, so the test that follows also catches a write that fails
        // only at this point, such as on a full disk.
        file.close();
        if (!file) {
            throw Traced<std::runtime_error>("Failed to write file: " + json_path.string());
        }
        // The entries are added after the text was made, so the JSON file just written does not
        // contain them. Without dump_json nothing is recorded, even when this flag is set.
        if (record_for_instrumentation) {
            krel_->add_metadata("krel_file", json_path.string());
            krel_->add_metadata("arg_capture_path", (folder / "arg_captures").string());
            krel_->add_metadata("features_file", (folder / (base + ".npz")).string());
            krel_->add_metadata("opt_report_file", (folder / (base + ".opt_report.json")).string());
        }
    }
    if (dump_dot) {
        visualizer::DotVisualizer::writeToFileOrThrow(*krel_, folder / (base + ".dot"));
    }
}

std::string PyStructuredKREL::to_json() const {
    // Without an indent argument the text comes out on one line, unlike the indented file that
    // dump writes.
    return serializer::JSONSerializer().serialize(*krel_, nullptr, nullptr).dump();
}

std::string PyStructuredKREL::to_dot() const {
    return visualizer::DotVisualizer::dot_text(*krel_);
}

std::string PyStructuredKREL::to_cpp() {
    krel_->validate();
    analysis::AnalysisManager manager(*krel_);
    auto instrumentation = codegen::InstrumentationPlan::none(*krel_);
    auto capture = codegen::ArgCapturePlan::none(*krel_);
    codegen::CPPCodeGenerator generator(*krel_, manager, *instrumentation, *capture,
                                        std::make_shared<codegen::CodeSnippetFactory>(nullptr), "", 0);
    // Must run before the streams below are read, as it produces the code they hold.
    generator.generate();
    // The header and then the main source as the compile driver writes them, the source's include of
    // the header left out: the text compiles on its own, library includes and snippets included.
    std::ostringstream text;
    text << "#pragma once\n"
         << generator.includes_stream().str() << '\n'
         << generator.classes_stream().str() << '\n';
    generator.write_main_source_body(text);
    return text.str();
}

std::unordered_map<std::string, unsigned long> PyStructuredKREL::loop_report() {
    builder::StructuredKRELBuilder builder(*krel_);
    analysis::AnalysisManager manager(*krel_);
    codegen::LoopReport report(builder, manager);
    report.visit();
    return report.report;
}

// Does nothing unless the metadata names an output folder. For a program "foo" and stage "expand"
// it writes foo.expand.json and foo.expand.dot. Recording is off, so paths recorded by an earlier
// dump stay, and the folder text, which belongs to the metadata, is not disturbed while dump uses
// it.
void PyStructuredKREL::dump_stage(const std::string& stage) {
    if (const std::string* folder = krel_->metadata_if_exists(output_dir_key)) {
        dump(*folder, stage, true, true, false);
    }
}

}  // namespace krel::python
