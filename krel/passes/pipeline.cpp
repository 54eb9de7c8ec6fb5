/*
 * Drives a list of passes over one function until a whole walk of the list changes nothing. Both
 * run overloads hand run_to_fixed_point a callable that starts one pass through Pass::run, so the
 * loop, the caps and the metric are shared between the two kinds of builder. On a structured
 * function, Pass::run drops the cached analyses after each changing run, before the next pass
 * starts. The structured overload also draws the function ahead of each pass run when dumps are
 * on.
 */
#include "krel/passes/pipeline.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/traced_exception.h"
#include "krel/statistics/statistics_scope.h"
#include "krel/visualizer/dot_visualizer.h"

namespace krel::passes {

namespace {

// Names become parts of file names below the dump folder: anything but letters, digits, '_', '-' and
// '.' is replaced, so that a name can neither leave the folder nor name a sub-folder.
std::string file_name_part(const std::string& name) {
    // Replacement works byte by byte and keeps the length, so different names can map to the same
    // part: "a/b" and "a b" both give "a_b".
    std::string result = name;
    for (char& c : result) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-' || c == '.';
        if (!plain) {
            c = '_';
        }
    }
    return result;
}

std::string joined(const std::vector<std::string>& names) {
    std::string result;
    for (const auto& name : names) {
        result += (result.empty() ? "" : ", ") + name;
    }
    return result;
}

}  // namespace

Pipeline::Pipeline(const std::string& name) : name_(name) {}

// Example: a single pass that changes something once runs twice in the first walk (true, false)
// and once in the second (false), which gives two iterations and the result true.
template <class RunOnce> bool Pipeline::run_to_fixed_point(RunOnce run_once) {
    const StatisticsScope scope(name_, "Pipeline");
    bool result = false;
    // An empty list skips the loop, yet still counts as one iteration and returns false.
    std::uint32_t iterations = passes_.empty() ? 1 : 0;
    // The passes that reported a change in the last walk, in list order.
    std::vector<std::string> changing;
    bool changed = !passes_.empty();
    while (changed) {
        // Tested before changing is cleared, so the message names the passes of the walk just
        // finished. A last permitted walk that changes nothing ends the loop without reaching this
        // test.
        if (iterations == max_iterations) {
            throw Traced<std::runtime_error>(
                "Pipeline '" + name_ + "' reached no fixed point after " + std::to_string(max_iterations) +
                " iterations; passes still reporting changes: " + joined(changing));
        }
        changed = false;
        changing.clear();
        for (std::uint32_t index = 0; index < passes_.size(); ++index) {
            Pass& pass = *passes_[index];
            std::uint32_t repetition = 0;
            while (run_once(pass, index, repetition)) {
                // Only the first change in a row records the name, so a repeated pass is listed
                // once per list entry.
                if (repetition == 0) {
                    changing.push_back(pass.name());
                }
                changed = true;
                if (++repetition == max_repetitions) {
                    throw Traced<std::runtime_error>("Pipeline '" + name_ + "': pass '" + pass.name() +
                                                     "' still reports changes after " +
                                                     std::to_string(max_repetitions) + " runs in a row");
                }
            }
        }
        ++iterations;
        result = result || changed;
    }
    if (scope.node() != nullptr) {
        scope.node()->metrics["pipeline_iterations"] += iterations;
    }
    return result;
}

bool Pipeline::run(builder::KRELBuilder& builder) {
    return run_to_fixed_point(
        [&builder](Pass& pass, std::uint32_t, std::uint32_t) { return pass.run(builder, false); });
}

bool Pipeline::run(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) {
    std::optional<std::filesystem::path> dump_folder;
    if (const std::string* output_dir = builder.subject().metadata_if_exists("output_dir")) {
        dump_folder = std::filesystem::path(*output_dir) / ("pipeline_" + file_name_part(name_) + "_0");
    }
    const bool dumps = debug_logging_ && dump_folder.has_value();
    return run_to_fixed_point([&](Pass& pass, std::uint32_t index, std::uint32_t repetition) {
        if (dumps) {
            // The second run in a row of a pass "X" at index 2 gives pipe_1_2_X_1.krel.dot. The
            // walk is not part of the name, so later walks produce the same names again.
            const std::string number = std::to_string(repetition);
            const std::string file = "pipe_" + number + "_" + std::to_string(index) + "_" +
                                     file_name_part(pass.name()) + "_" + number + ".krel.dot";
            // A dump that cannot be written must not stop the compilation it only illustrates.
            try {
                visualizer::DotVisualizer::writeToFile(builder.subject(), *dump_folder / file);
            } catch (const std::exception& error) {
                std::cerr << "[WARNING] Could not write pipeline dump " << (*dump_folder / file) << ": "
                          << error.what() << std::endl;
            }
        }
        return pass.run(builder, analysis_manager, false);
    });
}

}  // namespace krel::passes
