// A block of constant bytes made available to generated code as a typed pointer. The bytes live either
// in the IR itself (printed into the generated source as a static array) or in a raw file that the
// generated code reads at run time through the run-time library's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/codegen/library_node_dispatcher.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/types/type.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::data_flow {

class ConstSource {
public:
    virtual ~ConstSource() = default;
    virtual std::unique_ptr<ConstSource> clone() const = 0;
    virtual bool in_external_file() const = 0;
    // std::runtime_error "no external file" for bytes held in memory.
    virtual const std::filesystem::path& filename() const = 0;
    virtual bool is_inlineable() const = 0;
    // std::runtime_error "inlining not supported" for bytes in a file.
    virtual const std::uint8_t* inline_begin() const = 0;
    virtual const std::uint8_t* inline_end() const = 0;
    virtual std::uint64_t num_bytes() const = 0;
    virtual std::string toStr() const = 0;
};

class InMemoryConstSource final : public ConstSource {
public:
    explicit InMemoryConstSource(std::vector<std::uint8_t> bytes);

    std::unique_ptr<ConstSource> clone() const override;
    bool in_external_file() const override { return false; }
    const std::filesystem::path& filename() const override;
    bool is_inlineable() const override { return true; }
    const std::uint8_t* inline_begin() const override { return bytes_.data(); }
    const std::uint8_t* inline_end() const override { return bytes_.data() + bytes_.size(); }
    std::uint64_t num_bytes() const override { return bytes_.size(); }
    // "InMemory(3 B)".
    std::string toStr() const override;

private:
    std::vector<std::uint8_t> bytes_;
};

class RawFileConstSource final : public ConstSource {
public:
    RawFileConstSource(std::filesystem::path filename, std::uint64_t num_bytes);

    std::unique_ptr<ConstSource> clone() const override;
    bool in_external_file() const override { return true; }
    const std::filesystem::path& filename() const override { return filename_; }
    bool is_inlineable() const override { return false; }
    const std::uint8_t* inline_begin() const override;
    const std::uint8_t* inline_end() const override;
    std::uint64_t num_bytes() const override { return num_bytes_; }
    // "RawFile(<name as stored>, 8 B)".
    std::string toStr() const override;

private:
    std::filesystem::path filename_;
    std::uint64_t num_bytes_;
};

class LoadConstNode : public LibraryNode {
public:
    // One output, "_out", of the load type (a pointer type for the generated code to compile).
    LoadConstNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                  DataFlowGraph& parent, std::unique_ptr<types::IType> load_type,
                  std::unique_ptr<ConstSource> source);

    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                        DataFlowGraph& graph) const override;
    // "LoadConst(<type>: <source>)".
    std::string toStr() const override;
    symbolic::SymbolSet symbols() const override;

    const types::IType& type() const { return *load_type_; }
    const ConstSource* data_source() const { return source_.get(); }

private:
    std::unique_ptr<ConstSource> source_;
    std::unique_ptr<types::IType> load_type_;
};

// The C string literal that names a raw constant file in generated code. A stored name that is one
// well-formed literal already (quotes included) names the file its value spells; any other text is the
// file name itself. Either way the literal is written anew, so nothing of the stored text reaches the
// source unescaped.
std::string raw_file_name_literal(const std::string& stored_name);

class LoadConstNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    LoadConstNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                            const DataFlowGraph& data_flow_graph, const LoadConstNode& node);

    // InvalidKRELException "Invalid const source type" for a source of neither kind, or none.
    void dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;

    // A static byte array named after the node, and the output pointing at it.
    void dispatch_inline_const(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                               codegen::CodeSnippetFactory& factory, const ConstSource& source,
                               const std::string& output);
    // The reader's call, which stops the program when the file does not hold the bytes.
    static void dispatch_runtime_load(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                      codegen::CodeSnippetFactory& factory, const RawFileConstSource& source,
                                      const std::string& output);
    // The reader's header, once per generated program.
    static void ensure_arg_capture_dep(codegen::PrettyPrinter& globals, codegen::CodeSnippetFactory& factory);
};

class LoadConstNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const LibraryNode& node) override;
    // Every member is checked, the Base64 decoded and the byte counts compared, before the node is added.
    LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                             structured_control_flow::Block& block) override;

    // In-memory bytes as Base64 "data" with their count as "size"; a raw file as "filename" and "size".
    static void const_source_to_json(nlohmann::json& j, const ConstSource& source);
    // "size" must be a non-negative integer; an in-memory source's decoded bytes must number "size" when
    // it is given.
    static std::unique_ptr<ConstSource> json_to_const_source(const nlohmann::json& j);
};

}  // namespace krel::data_flow
