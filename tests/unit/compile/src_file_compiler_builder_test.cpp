/*
 * Checks how settings gathered in the builder reach the compiler object that build() makes, mostly
 * without running any tool. The builder's fields are public, so tests read them directly before
 * building and use the compiler's getters after. Three ways of filling a builder besides the
 * setters are covered: inheriting from a parent, taking default directories from install paths,
 * and registering a finished sub-compiler for a snippet extension. An output directory and a
 * source extension must be set before build(), and a successful build() hands the registered
 * sub-compilers over to the result.
 */
#include <gtest/gtest.h>

#include "krel/compile/src_file_compiler_builder.h"

namespace vexo::compile {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Sets just the two values build() insists on, so a test can add the one setting it is about.
SrcFileCompilerBuilder minimal() {
    SrcFileCompilerBuilder builder;
    builder.set_output_dir("/o").set_src_extension("cpp");
    return builder;
}

TEST(SrcFileCompilerBuilder, DefaultsGiveACodegenOnlyCompiler) {
    auto compiler = minimal().build();
    EXPECT_EQ(compiler->output_dir(), "/o");
    EXPECT_EQ(compiler->src_extension(), "cpp");
    EXPECT_EQ(compiler->header_extension(), "h");
    EXPECT_EQ(compiler->bin_extension(), "elf");
    // Without a compiler the result can only write sources, since there is nothing to compile them
    // with.
    EXPECT_FALSE(compiler->compiler());
    EXPECT_FALSE(compiler->linker());
    EXPECT_TRUE(compiler->common_args().empty());
    EXPECT_TRUE(compiler->compile_args().empty());
    EXPECT_TRUE(compiler->lib_paths().empty());
    EXPECT_TRUE(compiler->link_options().empty());
    EXPECT_FALSE(compiler->link_immediately());
    EXPECT_TRUE(compiler->redirects().empty());
    // Null, not an empty list, when nothing was contributed; code that reads it has to test the
    // pointer first.
    EXPECT_EQ(compiler->get_contributed_link_options(), nullptr);
}

// Include directories and compile options are added in turn, yet come out as two groups: every -I
// pair first, then the options in the order they were added. This matters because the first
// matching include directory wins.
TEST(SrcFileCompilerBuilder, SettingsReachTheCompilerWithIncludeDirectoriesFirst) {
    SrcFileCompilerBuilder builder = minimal();
    builder.add_compile_option("-DA")
        .add_include_path("/inc with \"quote\" and \\ and $x")
        .add_compile_option("-DB")
        .add_include_path("/inc2")
        .add_common_option("-O3")
        .add_common_option("-O3")
        .add_link_option("-lm")
        .set_compiler("/usr/bin/c++")
        .set_linker("ld")
        .set_bin_extension("so")
        .set_link_immediately(true)
        .contribute_parent_link_options({"-la", "-lb"})
        .contribute_parent_link_options({"-la"});
    auto compiler = builder.build();
    // Each directory is a word of its own after -I and is passed unescaped, quotes and dollar sign
    // included; quoting here would become part of the path.
    EXPECT_EQ(compiler->compile_args(),
              (Words{"-I", "/inc with \"quote\" and \\ and $x", "-I", "/inc2", "-DA", "-DB"}));
    // Repeated options are kept. The same holds for contributed link options below, where a second
    // call appends to the first: -la, -lb, then -la again.
    EXPECT_EQ(compiler->common_args(), (Words{"-O3", "-O3"}));
    EXPECT_EQ(compiler->link_options(), (Words{"-lm"}));
    EXPECT_EQ(compiler->compiler(), "/usr/bin/c++");
    EXPECT_EQ(compiler->linker(), "ld");
    EXPECT_EQ(compiler->bin_extension(), "so");
    EXPECT_TRUE(compiler->link_immediately());
    ASSERT_NE(compiler->get_contributed_link_options(), nullptr);
    EXPECT_EQ(*compiler->get_contributed_link_options(), (Words{"-la", "-lb", "-la"}));
}

// The result tells whether an entry was found. Removing -a from -a -b -a -c leaves -b -a -c: one
// entry per call, and the order of the others is unchanged.
TEST(SrcFileCompilerBuilder, RemoveCompileOptionErasesOnlyTheFirstEqualEntry) {
    SrcFileCompilerBuilder builder;
    builder.add_compile_option("-a").add_compile_option("-b").add_compile_option("-a").add_compile_option(
        "-c");
    EXPECT_FALSE(builder.remove_compile_option("-z"));
    EXPECT_EQ(builder.compile_options, (Words{"-a", "-b", "-a", "-c"}));
    EXPECT_TRUE(builder.remove_compile_option("-a"));
    EXPECT_EQ(builder.compile_options, (Words{"-b", "-a", "-c"}));
}

// The later call wins: codegen_only() clears the compiler and set_compiler() sets it again.
TEST(SrcFileCompilerBuilder, CompilerSwitches) {
    SrcFileCompilerBuilder builder = minimal();
    builder.set_compiler("cc").codegen_only();
    EXPECT_FALSE(builder.compiler);
    builder.set_compiler("cc2");
    EXPECT_EQ(builder.compiler, fs::path("cc2"));
    // An empty name still counts as a compiler that is set, unlike codegen_only(). It is kept so
    // that running it can report the empty name.
    builder.set_compiler("");
    EXPECT_EQ(builder.build()->compiler(), "");
}

// With false, inherit takes over the output directory, compiler and paths; with true also the
// source extension, include paths, common options and compile options. Single values are
// overwritten, lists are appended to.
TEST(SrcFileCompilerBuilder, InheritCopiesWhatTheFlagSays) {
    auto paths = std::make_shared<util::DefaultVexoPaths>("/b", "/s", util::DefaultVexoPaths::BUILD_TREE);
    SrcFileCompilerBuilder parent;
    // Every setting is given a value unlike its default, so whatever leaks into a child becomes
    // visible.
    parent.set_output_dir("/o")
        .set_compiler("cc")
        .set_src_extension("cpp")
        .set_linker("ld")
        .set_bin_extension("so")
        .add_include_path("/pi")
        .add_common_option("-pc")
        .add_compile_option("-pk")
        .add_link_option("-pl")
        .add_library_path("/pL")
        .set_link_immediately(true)
        .contribute_parent_link_options({"-pp"});
    parent.paths = paths;

    SrcFileCompilerBuilder plain;
    plain.set_src_extension("cu").add_compile_option("-own").add_include_path("/own");
    plain.inherit(parent, false);
    EXPECT_EQ(plain.output_dir, fs::path("/o"));
    EXPECT_EQ(plain.compiler, fs::path("cc"));
    EXPECT_EQ(plain.paths, paths);
    // The child's own extension and lists survive because the flag is false.
    EXPECT_EQ(plain.src_extension, "cu");
    EXPECT_EQ(plain.compile_options, (Words{"-own"}));
    EXPECT_EQ(plain.include_paths, (std::vector<fs::path>{"/own"}));

    SrcFileCompilerBuilder sources;
    sources.add_compile_option("-own").add_common_option("-c0").add_include_path("/own");
    // The parent's entries go after the child's own, and a second call adds them again: nothing
    // removes duplicates, so inherit should be called once per parent.
    sources.inherit(parent, true).inherit(parent, true);
    EXPECT_EQ(sources.src_extension, "cpp");
    EXPECT_EQ(sources.include_paths, (std::vector<fs::path>{"/own", "/pi", "/pi"}));
    EXPECT_EQ(sources.common_options, (Words{"-c0", "-pc", "-pc"}));
    EXPECT_EQ(sources.compile_options, (Words{"-own", "-pk", "-pk"}));
    // Never inherited.
    EXPECT_FALSE(sources.linker);
    EXPECT_EQ(sources.bin_extension, "elf");
    EXPECT_TRUE(sources.link_options.empty());
    EXPECT_TRUE(sources.library_paths.empty());
    EXPECT_FALSE(sources.link_immediately);
    EXPECT_TRUE(sources.parent_link_options.empty());

    // A parent without a compiler or output folder clears the child's.
    SrcFileCompilerBuilder bare_parent;
    SrcFileCompilerBuilder child = minimal();
    // Inherited values replace the child's even when the parent has none, so setters for a child's
    // own compiler or extension belong after inherit().
    child.set_compiler("cc").inherit(bare_parent, true);
    EXPECT_FALSE(child.compiler);
    EXPECT_FALSE(child.output_dir);
    EXPECT_FALSE(child.src_extension);

    // Inheriting from oneself doubles the lists.
    SrcFileCompilerBuilder self;
    // Parent and child share one list here, so an append that walked the parent's list while
    // growing the child's would use iterators that growth can invalidate.
    self.add_compile_option("-x").inherit(self, true);
    EXPECT_EQ(self.compile_options, (Words{"-x", "-x"}));
}

// Default directories go after those already added. Paths are joined as text and not normalised,
// hence the ".." left in the include directories. The flag in a LibPath asks for a run-time search
// path as well: it is false for a plain add_library_path and true for the defaults.
TEST(SrcFileCompilerBuilder, SetFromPathsTakesTheDefaultDirectoriesWithRunTimePaths) {
    auto paths = std::make_shared<util::DefaultVexoPaths>("/r/build", "/r/build/..",
                                                          util::DefaultVexoPaths::BUILD_TREE);
    SrcFileCompilerBuilder builder = minimal();
    builder.add_library_path("/first").set_from_paths(paths);
    EXPECT_EQ(builder.paths, paths);
    EXPECT_EQ(builder.include_paths,
              (std::vector<fs::path>{"/r/build/../rtl/include", "/r/build/../arg-capture-io/include"}));
    EXPECT_EQ(
        builder.library_paths,
        (std::vector<LibPath>{{"/first", false}, {"/r/build/rtl", true}, {"/r/build/arg-capture-io", true}}));
    // An unrecognised layout and a null pointer add nothing.
    SrcFileCompilerBuilder none;
    none.set_from_paths(util::DefaultVexoPaths::from_root("")).set_from_paths(nullptr);
    EXPECT_TRUE(none.include_paths.empty());
    EXPECT_TRUE(none.library_paths.empty());
}

// Registering a sub-builder builds it on the spot, so later changes to either builder cannot reach
// the stored compiler.
TEST(SrcFileCompilerBuilder, RedirectBuildsTheSubBuilderAtOnceAndTheLastOneWins) {
    SrcFileCompilerBuilder builder = minimal();
    // The setters return a reference to the temporary builder, so std::move is needed to hand it
    // over; the temporary lives until the end of this statement.
    builder.redirect_snippet(
        "cu", std::move(SrcFileCompilerBuilder().inherit(builder, true).set_bin_extension("one")));
    builder.redirect_snippet(
        "cu", std::move(SrcFileCompilerBuilder().inherit(builder, true).set_bin_extension("two")));
    builder.add_compile_option("-late");  // after the redirect: not in the sub-compiler
    ASSERT_EQ(builder.redirects.size(), 1u);
    EXPECT_EQ(builder.redirects.at("cu")->bin_extension(), "two");

    // An incomplete sub-builder fails and stores nothing.
    try {
        builder.redirect_snippet("hip", std::move(SrcFileCompilerBuilder().set_output_dir("/o")));
        FAIL() << "a sub-builder without a source extension was built";
    } catch (const std::bad_optional_access& e) {
        EXPECT_STREQ(e.what(), "SrcFileCompilerBuilder: no source extension is set");
    }
    EXPECT_EQ(builder.redirects.count("hip"), 0u);

    // build() moves the sub-compilers into its result. A second build still succeeds with the
    // other settings, but has no redirects, so they must be registered again for each compiler.
    auto compiler = builder.build();
    ASSERT_EQ(compiler->redirects().size(), 1u);
    EXPECT_TRUE(compiler->redirects().at("cu")->compile_args().empty());
    EXPECT_TRUE(builder.redirects.empty());
    EXPECT_TRUE(builder.build()->redirects().empty());
}

TEST(SrcFileCompilerBuilder, BuildWithoutOutputFolderOrSourceExtensionFailsAndChangesNothing) {
    struct Case {
        bool output_dir;
        bool src_extension;
        std::string message;
    };
    // The last case fixes the order of the checks: with both missing, the output directory is the
    // one reported.
    const std::vector<Case> cases = {
        {false, true, "SrcFileCompilerBuilder: no output directory is set"},
        {true, false, "SrcFileCompilerBuilder: no source extension is set"},
        {false, false, "SrcFileCompilerBuilder: no output directory is set"},
    };
    for (const Case& c : cases) {
        SrcFileCompilerBuilder builder;
        if (c.output_dir) {
            builder.set_output_dir("/o");
        }
        if (c.src_extension) {
            builder.set_src_extension("cpp");
        }
        // Something that build() would move out, so that a failing build which had already started
        // taking the builder apart would be noticed.
        builder.redirect_snippet("cu", minimal());
        try {
            builder.build();
            ADD_FAILURE() << "built without " << c.message;
        } catch (const std::bad_optional_access& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // The check for required settings has to come before the redirects are moved; afterwards
        // they would be lost and a corrected retry would build without them.
        EXPECT_EQ(builder.redirects.size(), 1u);
    }
}

TEST(SrcFileCompilerBuilder, MovingKeepsEverySettingAndSharesThePaths) {
    auto paths = util::DefaultVexoPaths::from_root("Dist:/opt/v");
    // The shared pointer takes ownership, and the same object can then be compared by address
    // after the moves.
    std::shared_ptr<util::DefaultVexoPaths> shared = std::move(paths);
    SrcFileCompilerBuilder source = minimal();
    source.set_from_paths(shared).add_common_option("-g").redirect_snippet("cu", minimal());
    // Goes through move construction and then move assignment, checking different settings after
    // each, so both have to carry the whole state.
    SrcFileCompilerBuilder moved(std::move(source));
    EXPECT_EQ(moved.paths, shared);
    EXPECT_EQ(moved.common_options, (Words{"-g"}));
    EXPECT_EQ(moved.redirects.size(), 1u);
    SrcFileCompilerBuilder assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.output_dir, fs::path("/o"));
    // For this root the library folder is /opt/v/lib, with a run-time search path.
    EXPECT_EQ(assigned.library_paths, (std::vector<LibPath>{{"/opt/v/lib", true}}));
}

}  // namespace
}  // namespace vexo::compile
