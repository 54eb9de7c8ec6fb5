// What the source-file compiler needs of a code generator: the function it generates, its header text,
// its main source text and, once the main source is written, the snippets that become files of their own.
// A code generator takes part in a compilation through a small adapter to this interface.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace krel {
class StructuredKREL;
namespace codegen {
class PrettyPrinter;
}
}  // namespace krel

namespace vexo::compile {

// A piece of generated text next to the main source, such as a GPU kernel file.
struct FileSnippet {
    std::string name;
    // Without the leading full stop ("cu", "rocm.cpp").
    std::string extension;
    // Becomes a source file of its own; other snippets are not written.
    bool as_file = false;
    // The finished text.
    std::string text;
};

class SourceGenerator {
public:
    virtual ~SourceGenerator() = default;
    // The function being generated; its name names the files.
    virtual const krel::StructuredKREL& krel() const = 0;
    // Writes the whole header.
    virtual void emit_header(krel::codegen::PrettyPrinter& printer) = 0;
    // Writes the whole main source, which includes the header by its file name, and makes the snippets.
    // May run on a build-pool worker; nothing else uses the generator meanwhile.
    virtual void emit_main_source(std::ostream& stream, const std::filesystem::path& header) = 0;
    // The snippets made by emit_main_source, in the order they are to be built.
    virtual std::vector<FileSnippet> snippets() const = 0;
};

}  // namespace vexo::compile
