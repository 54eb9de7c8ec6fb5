// The property the replayer's fuzz harness checks, shared by its libFuzzer entry point
// (fuzz/replayer_fuzzer.cpp) and the unit test that replays the checked-in corpus in every build. The
// bytes are read as a JSON transformation sequence and replayed on each of a few fixed programs (the
// documents of fuzz/programs/: a matrix product, a stencil and a reduction as the transformation bench
// builds them), as a remote reply is: a refusal must be one of the failures the replayer documents and
// leave the program's JSON byte-identical; a success must validate, read back from its JSON into the
// same JSON, and come out the same when the sequence is replayed again on a fresh copy.
#pragma once

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/harnesses.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/transformations/replayer.h"
#include "krel/transformations/transformation_exceptions.h"

namespace fuzz {

// The fixed programs, each document of the folder in name order. Registers the library-node serializers,
// which the einsum transformations' nodes need to be written.
inline std::vector<nlohmann::json> read_replay_programs(const std::filesystem::path& folder) {
    krel::serializer::register_default_serializers();
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<nlohmann::json> programs;
    for (const auto& path : paths) {
        std::ifstream file(path);
        programs.push_back(nlohmann::json::parse(file));
    }
    if (programs.empty()) {
        throw std::runtime_error("no program to replay on in " + folder.string());
    }
    return programs;
}

namespace replay_detail {

inline std::string written(const krel::StructuredKREL& program) {
    return krel::serializer::JSONSerializer().serialize(program, nullptr, nullptr).dump();
}

// The program after the sequence, or null after a documented refusal (which must have changed nothing).
inline std::unique_ptr<krel::StructuredKREL> replayed(const nlohmann::json& document,
                                                      const nlohmann::json& sequence) {
    std::unique_ptr<krel::StructuredKREL> program = krel::serializer::JSONSerializer().deserialize(document);
    const std::string before = written(*program);
    std::string refusal;
    try {
        krel::builder::StructuredKRELBuilder builder(*program);
        krel::analysis::AnalysisManager manager(*program);
        krel::transformations::Replayer().replay(builder, manager, sequence, false, 0);
        return program;
    } catch (const krel::transformations::InvalidTransformationDescriptionException& error) {
        refusal = error.what();
    } catch (const krel::transformations::InvalidTransformationException& error) {
        refusal = error.what();
    } catch (const nlohmann::json::type_error& error) {
        refusal = error.what();
    } catch (const std::exception& error) {
        // The element errors of the classes that report them as runtime errors or invalid IR, and the
        // top level that is no array.
        const std::string what = error.what();
        const bool documented =
            (dynamic_cast<const std::runtime_error*>(&error) != nullptr ||
             dynamic_cast<const krel::InvalidKRELException*>(&error) != nullptr) &&
            (what.rfind("Element with ID ", 0) == 0 || what == "Transformation data must be an array.");
        if (!documented) {
            throw Finding(std::string("the replayer threw what it does not document (") +
                          typeid(error).name() + "): " + what);
        }
        refusal = what;
    }
    if (written(*program) != before) {
        throw Finding("a refused sequence changed the program (" + refusal + ")");
    }
    return nullptr;
}

// A changed program must validate and read back from its JSON into a program that writes the same JSON;
// `what` names it in a finding.
inline void check_sound(const krel::StructuredKREL& program, const std::string& what) {
    using krel::serializer::JSONSerializer;
    try {
        program.validate();
    } catch (const std::exception& error) {
        throw Finding(what + " does not validate: " + error.what());
    }
    const std::string after = written(program);
    std::string reread;
    try {
        reread = written(*JSONSerializer().deserialize(nlohmann::json::parse(after)));
    } catch (const std::exception& error) {
        throw Finding(what + " does not read back (" + error.what() + ")");
    }
    if (reread != after) {
        throw Finding(what + " changed on a round trip through JSON");
    }
}

}  // namespace replay_detail

inline void replayer_round_trip(std::string_view bytes, const std::vector<nlohmann::json>& programs) {
    const nlohmann::json sequence = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (sequence.is_discarded()) {
        return;
    }
    for (const nlohmann::json& document : programs) {
        const std::unique_ptr<krel::StructuredKREL> program = replay_detail::replayed(document, sequence);
        if (program == nullptr) {
            continue;
        }
        replay_detail::check_sound(*program, "a replayed program");
        const std::string after = replay_detail::written(*program);
        const std::unique_ptr<krel::StructuredKREL> again = replay_detail::replayed(document, sequence);
        if (again == nullptr || replay_detail::written(*again) != after) {
            throw Finding("a sequence replayed twice gave two programs");
        }
    }
}

}  // namespace fuzz
