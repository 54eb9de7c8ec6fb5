// The properties the fuzz harnesses check, one function per reader, shared by the libFuzzer entry
// points (fuzz/*_fuzzer.cpp) and the unit test that replays the checked-in corpus in every build. Each
// takes any bytes and throws Finding when the reader breaks its promise; a refused input passes.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "krel/ir/structured/structured_krel.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "symcore/symcore.h"

namespace fuzz {

class Finding : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Read by the symbolic core: refused with ParseError, or printed as a text that reads back equal.
inline void symcore_round_trip(std::string_view bytes) {
    symcore::RCP<const symcore::Basic> first;
    try {
        first = symcore::parse(std::string(bytes));
    } catch (const symcore::ParseError&) {
        return;
    }
    const std::string printed = first->__str__();
    symcore::RCP<const symcore::Basic> second;
    try {
        second = symcore::parse(printed);
    } catch (const symcore::ParseError& error) {
        throw Finding(std::string("printed text does not read back (") + error.what() + "): " + printed);
    }
    if (!symcore::eq(*first, *second)) {
        throw Finding("round trip changed " + printed + " into " + second->__str__());
    }
}

// Read by the IR's expression reader: refused with ParseError and nothing else, or written into a JSON
// string of the document format that reads back equal.
inline void expression_text_round_trip(std::string_view bytes) {
    namespace sym = krel::symbolic;
    using krel::serializer::JSONSerializer;
    sym::Expression first;
    try {
        first = sym::parse(std::string(bytes));
    } catch (const symcore::ParseError&) {
        return;
    }
    const std::string written = nlohmann::json(JSONSerializer::expression(first)).dump();
    sym::Expression second;
    try {
        second = JSONSerializer().json_to_expr(nlohmann::json::parse(written));
    } catch (const std::exception& error) {
        throw Finding(std::string("written text does not read back (") + error.what() + "): " + written);
    }
    if (!sym::eq(first, second)) {
        throw Finding("round trip changed " + written + " into " + JSONSerializer::expression(second));
    }
}

// Read as a whole IR document: refused, or read into a function whose document reads back into one
// that writes the same bytes.
inline void json_document_round_trip(std::string_view bytes) {
    using krel::serializer::JSONSerializer;
    const nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded()) {
        return;
    }
    std::unique_ptr<krel::StructuredKREL> function;
    try {
        function = JSONSerializer().deserialize(document);
    } catch (const std::exception&) {
        // What a refusal says is the reader tests' business.
        return;
    }
    const std::string written = JSONSerializer().serialize(*function, nullptr, nullptr).dump();
    std::string rewritten;
    try {
        const auto again = JSONSerializer().deserialize(nlohmann::json::parse(written));
        rewritten = JSONSerializer().serialize(*again, nullptr, nullptr).dump();
    } catch (const std::exception& error) {
        throw Finding(std::string("written document does not read back (") + error.what() + "): " + written);
    }
    if (written != rewritten) {
        throw Finding("document changed on a round trip:\n" + written + "\n" + rewritten);
    }
}

}  // namespace fuzz
