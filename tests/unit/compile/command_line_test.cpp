// The words of the compile, build and link commands, read back without running anything.
#include <gtest/gtest.h>

#include <list>
#include <utility>

#include "compile_fixture.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/compile/file_compile_state.h"
#include "krel/compile/src_file_compiler.h"
#include "krel/compile/src_file_compiler_builder.h"

namespace vexo::compile {
namespace {

using Words = std::vector<std::string>;

// The folder names with a blank show that each path stays one word of the command, without quotes.
// Only "/lib a" is added with the flag that also yields an rpath word.
SrcFileCompilerBuilder host_builder() {
    SrcFileCompilerBuilder builder;
    builder.set_compiler("cc")
        .set_output_dir("/o")
        .set_src_extension("cpp")
        .set_bin_extension("so")
        .add_common_option("-O3")
        .add_common_option("-fPIC")
        .add_compile_option("-DX=1")
        .add_include_path("/inc a")
        .add_library_path("/lib a", true)
        .add_library_path("/lib b")
        .add_link_option("-shared")
        .add_link_option("-lm");
    return builder;
}

SrcFileCompilerBuilder sub_builder(const SrcFileCompilerBuilder& parent, const Words& contributed) {
    SrcFileCompilerBuilder sub;
    // Inheriting comes first, so the sub-compiler's own options land behind the parent's: "-DX=1",
    // then "-x", "cuda".
    sub.inherit(parent, true)
        .add_compile_option("-x")
        .add_compile_option("cuda")
        .contribute_parent_link_options(contributed);
    return sub;
}

TEST(CommandWords, CompileAndBuildCommands) {
    auto compiler = host_builder().build();
    // A compile stops at the object, so library paths and link options are absent. The include
    // path comes between the common and the compile options.
    EXPECT_EQ(compiler->compile_command("/o/f.cpp", "/o/f.o"),
              (Words{"cc", "-c", "-O3", "-fPIC", "-I", "/inc a", "-DX=1", "/o/f.cpp", "-o", "/o/f.o"}));
    // Building in one step drops "-c" and puts the library paths and link options after the
    // output. Libraries have to follow the source that uses them, because many linkers resolve
    // symbols from left to right.
    EXPECT_EQ(compiler->compile_and_link_command("/o/f.cpp", "/o/f.so"),
              (Words{"cc", "-O3", "-fPIC", "-I", "/inc a", "-DX=1", "/o/f.cpp", "-o", "/o/f.so", "-L",
                     "/lib a", "-Wl,-rpath,/lib a", "-L", "/lib b", "-shared", "-lm"}));
    // Unset options leave no empty words behind.
    auto bare =
        SrcFileCompilerBuilder().set_compiler("cc").set_output_dir("/o").set_src_extension("c").build();
    EXPECT_EQ(bare->compile_command("/o/f.c", "/o/f.o"), (Words{"cc", "-c", "/o/f.c", "-o", "/o/f.o"}));
    EXPECT_EQ(bare->compile_and_link_command("/o/f.c", "/o/f"), (Words{"cc", "/o/f.c", "-o", "/o/f"}));
    // A builder without a compiler still builds; the missing value shows only when a command is
    // asked for.
    auto none = SrcFileCompilerBuilder().set_output_dir("/o").set_src_extension("c").build();
    EXPECT_THROW(none->compile_command("/o/f.c", "/o/f.o"), std::bad_optional_access);
    EXPECT_THROW(none->compile_and_link_command("/o/f.c", "/o/f.o"), std::bad_optional_access);
}

// The link walks the executor's items in the order they were added, takes the output of each
// object item, then appends the contributed options once per compiler that made such an item.
TEST(CommandWords, LinkTakesEveryObjectAndEachContributorsOptionsOnce) {
    SrcFileCompilerBuilder builder = host_builder();
    builder.contribute_parent_link_options({"-lself"});
    // Both sub-compilers contribute the same two words on purpose: this tells apart options kept
    // once per contributor from options kept once per word.
    builder.redirect_snippet("cu", sub_builder(builder, {"-lcudart", "-lcuda"}));
    builder.redirect_snippet("hip", sub_builder(builder, {"-lcudart", "-lcuda"}));
    // This compiler only generates code, so it has no object to link and its "-lnever" must not
    // show up.
    builder.redirect_snippet("tt.cpp", std::move(SrcFileCompilerBuilder()
                                                     .inherit(builder, true)
                                                     .codegen_only()
                                                     .contribute_parent_link_options({"-lnever"})));
    // Items of this compiler are linked at once into a binary of their own, so neither "s.bin" nor
    // "-lnever" belongs in the parent's link.
    builder.redirect_snippet("single.cpp", std::move(SrcFileCompilerBuilder()
                                                         .inherit(builder, true)
                                                         .set_bin_extension("bin")
                                                         .set_link_immediately(true)
                                                         .contribute_parent_link_options({"-lnever"})));
    // Contributes nothing of its own. Its object is linked, yet "-lself" appears once, so
    // inheriting does not pass on the parent's contributed options.
    builder.redirect_snippet("c", std::move(SrcFileCompilerBuilder().inherit(builder, true)));
    auto compiler = builder.build();

    testing::ScriptedGenerator generator;
    testing::KeepingExecutor executor;
    // create_compile gets the addresses of these snippets, and a list never moves its elements.
    std::list<krel::codegen::CodeSnippet> snippets;
    // "cpp" has no redirect, so x stays with the parent compiler; the other extensions each go to
    // their sub-compiler.
    for (const auto& [name, extension] : std::vector<std::pair<std::string, std::string>>{{"k1", "cu"},
                                                                                          {"k2", "cu"},
                                                                                          {"t", "hip"},
                                                                                          {"g", "tt.cpp"},
                                                                                          {"s", "single.cpp"},
                                                                                          {"x", "cpp"},
                                                                                          {"e", "c"}}) {
        snippets.emplace_back(extension, true, name);
    }
    // A null snippet stands for the main source, here "/o/f.cpp".
    executor.add_compile_state(compiler->create_compile(generator.krel(), nullptr, {}));
    for (const krel::codegen::CodeSnippet& snippet : snippets) {
        executor.add_compile_state(compiler->create_compile(generator.krel(), &snippet, {}));
    }
    // Eight items give six objects, as g and s drop out. k1 and k2 share one compiler and add
    // "-lcudart", "-lcuda" once; t comes from another compiler and adds the pair again.
    EXPECT_EQ(compiler->link_command(executor, "/o/libf.so"),
              (Words{"cc",     "-O3",      "-fPIC",   "/o/f.o", "/o/k1.o",   "/o/k2.o",
                     "/o/t.o", "/o/x.o",   "/o/e.o",  "-L",     "/lib a",    "-Wl,-rpath,/lib a",
                     "-L",     "/lib b",   "-shared", "-lm",    "-lself",    "-lcudart",
                     "-lcuda", "-lcudart", "-lcuda",  "-o",     "/o/libf.so"}));

    // Which compiler made each item, and what it makes.
    struct Expected {
        std::string src;
        std::string out;
        FileCompileOutputType type;
        // True when the parent compiler itself made the item, false when a redirect did.
        bool by_parent;
    };
    const std::vector<Expected> expected = {
        {"/o/f.cpp", "/o/f.o", FileCompileOutputType::Object, true},
        {"/o/k1.cu", "/o/k1.o", FileCompileOutputType::Object, false},
        {"/o/k2.cu", "/o/k2.o", FileCompileOutputType::Object, false},
        {"/o/t.hip", "/o/t.o", FileCompileOutputType::Object, false},
        {"/o/g.tt.cpp", "/o/g.o", FileCompileOutputType::CodegenOnly, false},
        {"/o/s.single.cpp", "/o/s.bin", FileCompileOutputType::CompileAndLinkSingle, false},
        {"/o/x.cpp", "/o/x.o", FileCompileOutputType::Object, true},
        {"/o/e.c", "/o/e.o", FileCompileOutputType::Object, false},
    };
    // The loop below indexes both lists in step, so a difference in length has to end the test
    // here.
    ASSERT_EQ(executor.states.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& item = dynamic_cast<const FileCompileState&>(*executor.states[i]);
        EXPECT_EQ(item.src_path(), expected[i].src);
        EXPECT_EQ(item.out_path(), expected[i].out);
        EXPECT_EQ(item.output_type(), expected[i].type);
        // Creators are compared by address: an item must name the very compiler object that made
        // it.
        EXPECT_EQ(item.creator() == compiler.get(), expected[i].by_parent) << expected[i].src;
    }
    // A sub-compiler's commands carry its own options after the inherited ones.
    const auto& cu = *compiler->redirects().at("cu");
    EXPECT_EQ(cu.compile_command("/o/k1.cu", "/o/k1.o"),
              (Words{"cc", "-c", "-O3", "-fPIC", "-I", "/inc a", "-DX=1", "-x", "cuda", "/o/k1.cu", "-o",
                     "/o/k1.o"}));
}

TEST(CommandWords, TheLinkerWhenSetElseTheCompilerStartsTheLink) {
    testing::ScriptedGenerator generator;
    for (const bool with_linker : {false, true}) {
        SrcFileCompilerBuilder builder;
        // The common option "-g" is expected in the link as well, whichever program starts it.
        builder.set_compiler("cc").set_output_dir("/o").set_src_extension("cpp").add_common_option("-g");
        if (with_linker) {
            builder.set_linker("ld.x");
        }
        auto compiler = builder.build();
        testing::KeepingExecutor executor;
        executor.add_compile_state(compiler->create_compile(generator.krel(), nullptr, {}));
        EXPECT_EQ(compiler->link_command(executor, "/o/libf.elf"),
                  (Words{with_linker ? "ld.x" : "cc", "-g", "/o/f.o", "-o", "/o/libf.elf"}));
    }
    // With neither linker nor compiler the link command fails even for an executor without items.
    auto nothing = SrcFileCompilerBuilder().set_output_dir("/o").set_src_extension("cpp").build();
    testing::KeepingExecutor empty;
    EXPECT_THROW(nothing->link_command(empty, "/o/libf.so"), std::bad_optional_access);
}

TEST(CommandWords, ALinkWalkMeetingAnotherKindOfItemFails) {
    // A valid CompileState that is no FileCompileState, so it has no output path the link could
    // use.
    class OtherItem final : public CompileState {
    public:
        bool codegen() override { return true; }
        bool compile() override { return true; }
        const CodegenCompiler* creator() const override { return nullptr; }
    };
    auto compiler = host_builder().build();
    testing::KeepingExecutor executor;
    executor.add_compile_state(std::make_unique<OtherItem>());
    // The walk casts by reference, so a foreign item throws instead of being left out of the link
    // silently.
    EXPECT_THROW(compiler->link_command(executor, "/o/libf.so"), std::bad_cast);
}

}  // namespace
}  // namespace vexo::compile
