/*
 * Handles constant data from JSON through the IR to generated code, with the bytes held in memory
 * or left in a named file. A ConstSource hides which of the two applies, and the dispatcher and
 * serializer recover the kind with dynamic_cast. In-memory bytes are printed as a static array
 * that the output points at; a file source becomes a call that reads at run time. A new kind of
 * source therefore needs a branch in dispatch_code, const_source_to_json and json_to_const_source.
 */
#include "krel/library_nodes/core/load_const_node.h"

#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/c_string_literal.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/base64.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"
#include "krel/text/pretty_printer.h"

namespace krel::data_flow {

namespace reading = serializer::json_reading;

InMemoryConstSource::InMemoryConstSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

std::unique_ptr<ConstSource> InMemoryConstSource::clone() const {
    // Copies the whole byte vector, so the clone's inline pointers do not depend on the original's
    // lifetime.
    return std::make_unique<InMemoryConstSource>(bytes_);
}

const std::filesystem::path& InMemoryConstSource::filename() const {
    // The return type is a reference and there is no path to refer to, so the call can only throw.
    // Ask in_external_file() first.
    throw Traced<std::runtime_error>("no external file");
}

std::string InMemoryConstSource::toStr() const {
    return "InMemory(" + std::to_string(bytes_.size()) + " B)";
}

RawFileConstSource::RawFileConstSource(std::filesystem::path filename, std::uint64_t num_bytes)
    : filename_(std::move(filename)), num_bytes_(num_bytes) {}

std::unique_ptr<ConstSource> RawFileConstSource::clone() const {
    return std::make_unique<RawFileConstSource>(filename_, num_bytes_);
}

const std::uint8_t* RawFileConstSource::inline_begin() const {
    // Only the name and the count are known here; the file is not opened by this class.
    // is_inlineable() tells a caller beforehand whether the inline pointers exist.
    throw Traced<std::runtime_error>("inlining not supported");
}

const std::uint8_t* RawFileConstSource::inline_end() const {
    throw Traced<std::runtime_error>("inlining not supported");
}

std::string RawFileConstSource::toStr() const {
    return "RawFile(" + filename_.string() + ", " + std::to_string(num_bytes_) + " B)";
}

// Takes ownership of both objects. The load type must not be null, since type(), clone() and
// toStr() dereference it unchecked, whereas a null source is tolerated until the node is
// dispatched or serialized.
LoadConstNode::LoadConstNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                             DataFlowGraph& parent, std::unique_ptr<types::IType> load_type,
                             std::unique_ptr<ConstSource> source)
    : LibraryNode(element_id, debug_info, vertex, parent, LibraryNodeType_LoadConst, {"_out"}, {}, true,
                  ImplementationType_NONE),
      source_(std::move(source)), load_type_(std::move(load_type)) {}

void LoadConstNode::replace(symbolic::Expression, symbolic::Expression) {}

void LoadConstNode::replace(const symbolic::ExpressionMap&) {}

std::unique_ptr<DataFlowNode> LoadConstNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                   DataFlowGraph& graph) const {
    // Type and source are cloned deeply because each node owns its own through unique_ptr.
    return std::make_unique<LoadConstNode>(element_id, debug_info(), vertex, graph, load_type_->clone(),
                                           source_ ? source_->clone() : nullptr);
}

std::string LoadConstNode::toStr() const {
    return LibraryNode::toStr() + "(" + load_type_->print() + ": " + (source_ ? source_->toStr() : "") + ")";
}

symbolic::SymbolSet LoadConstNode::symbols() const {
    return {};
}

namespace {

// Returns 0 to 15, or -1 for any other character; literal_value uses the negative result to find
// the end of a hex escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The value of text when it is exactly one C string literal whose escapes each stand for one byte;
// nothing otherwise.
std::optional<std::string> literal_value(const std::string& text) {
    // The length test comes first because a lone quote would otherwise pass as both the opening
    // and the closing one.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return std::nullopt;
    }
    std::string value;
    const std::size_t end = text.size() - 1;
    for (std::size_t i = 1; i < end; ++i) {
        const char c = text[i];
        // A bare quote inside means the text is more than one literal, as in "a" "b". A raw line
        // break cannot stand in an ordinary C literal either.
        if (c == '"' || c == '\n') {
            return std::nullopt;
        }
        if (c != '\\') {
            value.push_back(c);
            continue;
        }
        // A backslash right before the last quote escapes that quote, so the literal is never
        // closed.
        if (++i >= end) {
            return std::nullopt;
        }
        const char e = text[i];
        // The two strings are matched by position: 'n' is at index 7 of the first, and index 7 of
        // the second is the line feed. Add to both at the same place.
        static const std::string simple = "'\"?\\abfnrtv";
        static const std::string meaning = "'\"?\\\a\b\f\n\r\t\v";
        if (const std::size_t at = simple.find(e); at != std::string::npos) {
            value.push_back(meaning[at]);
        } else if (e >= '0' && e <= '7') {
            // An octal escape takes at most three digits. "\101" gives 1*64 + 0*8 + 1 = 65, the
            // letter A in ASCII; "\1234" gives byte 83 followed by an ordinary '4'; "\400" gives
            // 256 and is rejected.
            int byte = 0;
            std::size_t digits = 0;
            for (; digits < 3 && i < end && text[i] >= '0' && text[i] <= '7'; ++digits, ++i) {
                byte = byte * 8 + (text[i] - '0');
            }
            // The digit loop stops on the first character after the escape. Stepping back lets the
            // outer loop's increment land on that character instead of skipping it.
            --i;
            if (byte > 255) {
                return std::nullopt;
            }
            value.push_back(static_cast<char>(byte));
        } else if (e == 'x') {
            // A hex escape has no digit limit, as in C, so "\x041" is the single byte 65. Testing
            // the value after each digit rejects "\x100" at 256 and also keeps a long run of
            // digits from overflowing the int.
            int byte = 0;
            std::size_t digits = 0;
            for (++i; i < end && hex_digit(text[i]) >= 0; ++digits, ++i) {
                byte = byte * 16 + hex_digit(text[i]);
                if (byte > 255) {
                    return std::nullopt;
                }
            }
            // Steps back for the same reason as in the octal branch.
            --i;
            // "\x" with no digit after it is not a valid escape, so the text as a whole is no
            // literal.
            if (digits == 0) {
                return std::nullopt;
            }
            value.push_back(static_cast<char>(byte));
        } else {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

std::string raw_file_name_literal(const std::string& stored_name) {
    // The names data.bin and "data.bin", the second stored with its quotes, give the same result.
    // Text with an unknown escape, such as "a\q", is no literal, so its quotes and backslash count
    // as part of the file name.
    const std::optional<std::string> value = literal_value(stored_name);
    return codegen::c_string_literal(value ? *value : stored_name);
}

LoadConstNodeDispatcher::LoadConstNodeDispatcher(codegen::LanguageExtension& language_extension,
                                                 const Function& function,
                                                 const DataFlowGraph& data_flow_graph,
                                                 const LoadConstNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void LoadConstNodeDispatcher::dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                            codegen::CodeSnippetFactory& factory) {
    const auto& node = static_cast<const LoadConstNode&>(node_);
    const std::string& output = node.output(0);
    const ConstSource* source = node.data_source();
    // The assignment or read call printed below names the output in any case, so the variable has
    // to exist even without a reader.
    if (data_flow_graph_.out_edges_for_connector(node, output).empty()) {
        // Nothing reads the constant, so the base declared no variable for it.
        main << language_extension_.declaration(output, node.type(), false, false) << ";" << std::endl;
    }
    // A null source fails both casts, since dynamic_cast of a null pointer yields null, and so
    // ends in the exception as well.
    if (dynamic_cast<const InMemoryConstSource*>(source) != nullptr) {
        dispatch_inline_const(main, globals, factory, *source, output);
    } else if (const auto* file = dynamic_cast<const RawFileConstSource*>(source)) {
        dispatch_runtime_load(main, globals, factory, *file, output);
    } else {
        throw InvalidKRELException("Invalid const source type");
    }
}

void LoadConstNodeDispatcher::dispatch_inline_const(codegen::PrettyPrinter& main,
                                                    codegen::PrettyPrinter& globals,
                                                    codegen::CodeSnippetFactory&, const ConstSource& source,
                                                    const std::string& output) {
    // The element id keeps the arrays of different nodes apart: id 7 gives tavio_load_const_7.
    const std::string array = "tavio_load_const_" + std::to_string(node_.element_id());
    std::ostringstream elements;
    elements << std::hex;
    for (const std::uint8_t* byte = source.inline_begin(); byte != source.inline_end(); ++byte) {
        // The cast to unsigned makes the stream print a number, as a uint8_t would come out as a
        // character. Bytes 0, 255 and 16 print as 0x0, 0xff, 0x10.
        elements << (byte == source.inline_begin() ? "0x" : ", 0x") << static_cast<unsigned>(*byte);
    }
    globals << "static const uint8_t " << array << "[] = {" << elements.str() << "};" << std::endl;
    const std::string type =
        language_extension_.declaration("", static_cast<const LoadConstNode&>(node_).type(), false, false);
    // With a load type printed as float*, the inner cast goes to const float* and the outer one
    // drops the const to match the output variable. The array itself stays const, so generated
    // code must not write through this pointer.
    main << output << " = const_cast<" << type << ">(reinterpret_cast<const " << type << ">(&" << array
         << "[0]));" << std::endl;
}

void LoadConstNodeDispatcher::dispatch_runtime_load(codegen::PrettyPrinter& main,
                                                    codegen::PrettyPrinter& globals,
                                                    codegen::CodeSnippetFactory& factory,
                                                    const RawFileConstSource& source,
                                                    const std::string& output) {
    // The call printed next uses a name declared in the reader's header, so the include has to be
    // arranged along with it.
    ensure_arg_capture_dep(globals, factory);
    main << "arg_capture::ArgCaptureIO::read_data_from_raw_file("
         << raw_file_name_literal(source.filename().string()) << ", " << output << ", " << source.num_bytes()
         << ");" << std::endl;
}

void LoadConstNodeDispatcher::ensure_arg_capture_dep(codegen::PrettyPrinter& globals,
                                                     codegen::CodeSnippetFactory& factory) {
    const std::string snippet = "arg_capture_includes";
    // The snippet entry acts as a marker: a second file-backed node using the same factory finds
    // it and returns before adding the include again. The name looked up and the name required
    // must therefore stay the same.
    if (factory.find(snippet) != factory.snippets().end()) {
        return;
    }
    factory.require(snippet, "", false);
    factory.add_global("#include <tavio_rtl/arg_capture_io.h>");
    globals << std::endl;
}

// The "source_type" strings and member names written here are the ones json_to_const_source looks
// for, so the two must change together.
void LoadConstNodeSerializer::const_source_to_json(nlohmann::json& j, const ConstSource& source) {
    if (dynamic_cast<const InMemoryConstSource*>(&source) != nullptr) {
        j["source_type"] = "in_memory";
        j["data"] = base64_encode(source.inline_begin(), source.num_bytes());
        j["size"] = source.num_bytes();
    } else if (dynamic_cast<const RawFileConstSource*>(&source) != nullptr) {
        j["source_type"] = "raw_file";
        j["filename"] = source.filename().string();
        j["size"] = source.num_bytes();
    } else {
        throw InvalidKRELException("Invalid const source type");
    }
}

namespace {

// A byte count: a JSON integer of at least zero. A float or a negative number would silently become
// another count.
std::uint64_t byte_count(const nlohmann::json& j, const std::string& element) {
    const nlohmann::json& size = reading::member(j, "size", element);
    // The unsigned case is tested first, so a count above the int64 range is never read as signed.
    // 3.0 fails as a float, and -1 is refused where a plain conversion would give
    // 18446744073709551615.
    if (!size.is_number_integer() || (!size.is_number_unsigned() && size.get<std::int64_t>() < 0)) {
        reading::fail(element, "\"size\" must be a non-negative integer, found " + size.dump());
    }
    return size.get<std::uint64_t>();
}

}  // namespace

std::unique_ptr<ConstSource> LoadConstNodeSerializer::json_to_const_source(const nlohmann::json& j) {
    const std::string element = "constant source";
    const std::string source_type = reading::string_member(j, "source_type", element);
    if (source_type == "in_memory") {
        const std::string data = reading::string_member(j, "data", element);
        std::vector<unsigned char> bytes;
        try {
            bytes = base64_decode(data);
        } catch (const std::invalid_argument& e) {
            // Turns the decoder's exception into the same kind of report the other member errors
            // get, naming the element at fault.
            reading::fail(element, std::string("\"data\" is no Base64 text: ") + e.what());
        }
        // "size" is optional here because the decoded data has its own length. "AAEC" decodes to 3
        // bytes, so a "size" of 3 or none at all is accepted and 4 is refused.
        if (reading::optional_member(j, "size", element) != nullptr &&
            byte_count(j, element) != bytes.size()) {
            reading::fail(element, "\"data\" holds " + std::to_string(bytes.size()) +
                                       " bytes, \"size\" says " + std::to_string(byte_count(j, element)));
        }
        return std::make_unique<InMemoryConstSource>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    if (source_type == "raw_file") {
        const std::string filename = reading::string_member(j, "filename", element);
        // There are no bytes to count at this point, so "size" is required and taken as given; the
        // file is not looked at.
        return std::make_unique<RawFileConstSource>(filename, byte_count(j, element));
    }
    throw InvalidKRELException("Invalid const source type '" + source_type + "'");
}

nlohmann::json LoadConstNodeSerializer::serialize(const LibraryNode& library_node) {
    const auto& node = dynamic_cast<const LoadConstNode&>(library_node);
    nlohmann::json j;
    j["code"] = node.code().value();
    serializer::JSONSerializer().type_to_json(j["load_type"], node.type());
    // const_source_to_json takes a reference, so a node without a source has to be turned away
    // before the pointer is dereferenced.
    if (node.data_source() == nullptr) {
        throw InvalidKRELException("Invalid const source type");
    }
    const_source_to_json(j["source"], *node.data_source());
    return j;
}

LibraryNode& LoadConstNodeSerializer::deserialize(const nlohmann::json& j,
                                                  builder::StructuredKRELBuilder& builder,
                                                  structured_control_flow::Block& block) {
    const std::string element = serializer::library_node_element(j);
    serializer::require_library_node_code(j, LibraryNodeType_LoadConst);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    std::unique_ptr<types::IType> load_type =
        serializer::JSONSerializer().json_to_type(reading::member(j, "load_type", element));
    // Type and source are owned by local variables until the node is added, so an exception on the
    // way frees them and leaves the block unchanged.
    std::unique_ptr<ConstSource> source = json_to_const_source(reading::object_member(j, "source", element));
    return builder.add_library_node<LoadConstNode>(block, debug_info, std::move(load_type),
                                                   std::move(source));
}

}  // namespace krel::data_flow
