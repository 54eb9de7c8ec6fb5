#include "krel/python/py_structured_krel.h"

#include <fstream>
#include <new>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/traced_exception.h"
#include "krel/statistics/statistics_scope.h"
#include "krel/serializer/json_serializer.h"

namespace krel::python {

namespace {

// Python maps some standard exceptions to IndexError or ValueError; a document that cannot be read is
// one kind of failure to the caller, so every reading failure leaves as a runtime error with its text.
template <class Read> std::unique_ptr<StructuredKREL> read_document(Read&& read) {
    try {
        return read();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::logic_error& error) {
        throw Traced<std::runtime_error>(error.what());
    } catch (const std::range_error& error) {
        throw Traced<std::runtime_error>(error.what());
    } catch (const std::overflow_error& error) {
        throw Traced<std::runtime_error>(error.what());
    }
}

}  // namespace

PyStructuredKREL::PyStructuredKREL(std::unique_ptr<StructuredKREL> krel) : krel_(std::move(krel)) {
    if (!krel_) {
        throw Traced<std::invalid_argument>("StructuredKREL: no IR to hold");
    }
}

std::unique_ptr<PyStructuredKREL> PyStructuredKREL::from_file(const std::string& file_path) {
    auto krel = read_document([&file_path] {
        std::ifstream stream(file_path);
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

std::map<std::string, const types::IType*> PyStructuredKREL::containers() const {
    std::map<std::string, const types::IType*> containers;
    for (const auto& [name, type] : krel_->containers()) {
        containers.emplace(name, &type);
    }
    return containers;
}

std::string PyStructuredKREL::metadata(const std::string& key) const {
    const std::string* value = krel_->metadata_if_exists(key);
    return value ? *value : std::string();
}

void PyStructuredKREL::run_stage(const std::string& stage, const StageWork& work) {
    const passes::StatisticsScope scope(stage, "Stage");
    builder::StructuredKRELBuilder builder(*krel_);
    analysis::AnalysisManager manager(*krel_);
    work(builder, manager);
}

}  // namespace krel::python
