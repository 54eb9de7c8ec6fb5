/*
 * These tests pin down how a root string or the path of a loaded library becomes a layout, that is
 * a mode with a primary and a secondary folder, and which header, library and plugin paths follow
 * from it. The getters are checked first on layouts built by hand, so that the later tests can
 * concentrate on recognition. Locations are then tried as bare text, in temporary trees with a
 * source folder or a record file beside them, and lastly on the running program itself.
 * require_runtime_headers comes after recognition, because a layout can be recognised although its
 * headers are gone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "compile_fixture.h"
#include "krel/compile/vexo_paths.h"

namespace vexo::util {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;
using compile::testing::TempDir;

// In a build tree the primary folder is the build directory and the secondary one the source tree.
// A distribution has its bin folder and its root there, a Python package fills only the primary,
// and NONE leaves both empty.
struct Layout {
    DefaultVexoPaths::VexoRootMode mode;
    fs::path primary;
    fs::path secondary;
};

// Paths compare element by element, without touching the disk or folding "..", so an expected path
// must be spelled exactly as the code builds it: "/r/build/.." does not equal "/r". EXPECT rather
// than ASSERT lets one bad case report all its fields, and the label tells which row of a table
// failed.
void expect_layout(const DefaultVexoPaths& paths, const Layout& expected, const std::string& what) {
    EXPECT_EQ(paths.mode(), expected.mode) << what;
    EXPECT_EQ(paths.primary_dir(), expected.primary) << what;
    EXPECT_EQ(paths.secondary_dir(), expected.secondary) << what;
}

TEST(VexoPaths, GettersOfEveryLayout) {
    // The test creates none of these folders: the getters are expected to join names onto the two
    // roots whatever is on the disk.
    const DefaultVexoPaths build("/b", "/s", DefaultVexoPaths::BUILD_TREE);
    const DefaultVexoPaths package("/p", "", DefaultVexoPaths::PYTHON_PACKAGE);
    const DefaultVexoPaths dist("/d/bin", "/d", DefaultVexoPaths::DISTRIBUTION);
    const DefaultVexoPaths none("", "", DefaultVexoPaths::NONE);

    // A build tree is split: headers come from the source tree "/s", libraries from the build
    // directory "/b". The vectors compare in order, so swapping the two entries fails as well.
    EXPECT_EQ(build.get_default_include_paths(), (Paths{"/s/rtl/include", "/s/arg-capture-io/include"}));
    EXPECT_EQ(build.get_default_library_paths(), (Paths{"/b/rtl", "/b/arg-capture-io"}));
    EXPECT_EQ(package.get_default_include_paths(), (Paths{"/p/include"}));
    EXPECT_EQ(package.get_default_library_paths(), (Paths{"/p/lib"}));
    // The primary folder here is "/d/bin", yet include and lib lie beside it under "/d", so a
    // distribution must start from its secondary folder.
    EXPECT_EQ(dist.get_default_include_paths(), (Paths{"/d/include"}));
    EXPECT_EQ(dist.get_default_library_paths(), (Paths{"/d/lib"}));
    EXPECT_TRUE(none.get_default_include_paths().empty());
    EXPECT_TRUE(none.get_default_library_paths().empty());

    using Optional = std::optional<fs::path>;
    // Only a build tree has plugin sources to offer. The other layouts answer nullopt, which a
    // caller can tell apart from a path.
    EXPECT_EQ(build.get_builtin_target_plugin_src_path("cuda"), Optional("/s/targets/cuda"));
    for (const DefaultVexoPaths* other : {&package, &dist, &none}) {
        EXPECT_EQ(other->get_builtin_target_plugin_src_path("cuda"), std::nullopt);
    }
    // A build tree keeps one run-time folder for each target, so the name is part of the path. The
    // installed layouts share a single lib folder, and "cuda" drops out of the result.
    EXPECT_EQ(build.get_builtin_target_plugin_rt_lib_path("cuda"), Optional("/b/targets/cuda/rt"));
    EXPECT_EQ(package.get_builtin_target_plugin_rt_lib_path("cuda"), Optional("/p/lib"));
    EXPECT_EQ(dist.get_builtin_target_plugin_rt_lib_path("cuda"), Optional("/d/lib"));
    EXPECT_EQ(none.get_builtin_target_plugin_rt_lib_path("cuda"), std::nullopt);
    EXPECT_EQ(build.get_builtin_target_plugin_rt_include_path("tt"), Optional("/s/targets/tt/rt/include"));
    EXPECT_EQ(package.get_builtin_target_plugin_rt_include_path("tt"), Optional("/p/include"));
    EXPECT_EQ(dist.get_builtin_target_plugin_rt_include_path("tt"), Optional("/d/include"));
    EXPECT_EQ(none.get_builtin_target_plugin_rt_include_path("tt"), std::nullopt);
    // The target's name occurs twice in the build tree: once for the plugin's own folder and once
    // below libexec/vexo. Installed layouts keep only the second, so "tt" and "k.cpp" give
    // "/p/libexec/vexo/tt/k.cpp".
    EXPECT_EQ(build.get_builtin_target_plugin_rt_libexec_src_path("tt", "k.cpp"),
              Optional("/s/targets/tt/rt/libexec/vexo/tt/k.cpp"));
    EXPECT_EQ(package.get_builtin_target_plugin_rt_libexec_src_path("tt", "k.cpp"),
              Optional("/p/libexec/vexo/tt/k.cpp"));
    EXPECT_EQ(dist.get_builtin_target_plugin_rt_libexec_src_path("tt", "k.cpp"),
              Optional("/d/libexec/vexo/tt/k.cpp"));
    EXPECT_EQ(none.get_builtin_target_plugin_rt_libexec_src_path("tt", "k.cpp"), std::nullopt);
}

TEST(VexoPaths, FromRoot) {
    const Layout none{DefaultVexoPaths::NONE, "", ""};
    // A "Dist" root names one folder and both paths follow from it: "/opt/v" itself is the
    // secondary, and "/opt/v/bin" the primary.
    const Layout dist{DefaultVexoPaths::DISTRIBUTION, "/opt/v/bin", "/opt/v"};
    struct Case {
        std::string root;
        Layout expected;
    };
    // Quotes are dropped only as a matching pair around the whole string. A lone closing quote
    // stays in the path, while a lone opening one spoils the keyword, so nothing is recognised.
    // After "CMake:" the next colon ends the build directory and later ones belong to the source
    // path: "/r/build:/r:x" splits into "/r/build" and "/r:x". Keywords are case-sensitive, and
    // "CMake" needs both paths.
    const std::vector<Case> cases = {
        {"Dist:/opt/v", dist},
        {"'Dist:/opt/v'", dist},
        {"\"Dist:/opt/v\"", dist},
        {"Dist:/opt/v\"", {DefaultVexoPaths::DISTRIBUTION, "/opt/v\"/bin", "/opt/v\""}},
        {"\"Dist:/opt/v", none},
        {"CMake:/r/build:/r", {DefaultVexoPaths::BUILD_TREE, "/r/build", "/r"}},
        {"CMake:/r/build:/r:x", {DefaultVexoPaths::BUILD_TREE, "/r/build", "/r:x"}},
        {"cmake:/r/build:/r", none},
        {"CMake:/r/build", none},
        {":Dist:/opt/v", none},
        {"", none},
        {"\"\"", none},
        {"''", none},
        {"Dist", none},
        {"Other:/x", none},
    };
    // A root that is not understood still has to yield an object, with mode NONE and empty paths.
    // The dereference here relies on that.
    for (const Case& c : cases) {
        expect_layout(*DefaultVexoPaths::from_root(c.root), c.expected, c.root);
    }
    EXPECT_EQ(DefaultVexoPaths::from_root("Dist:/opt/v")->get_default_include_paths(),
              (Paths{"/opt/v/include"}));
    EXPECT_EQ(DefaultVexoPaths::from_root("Dist:/opt/v")->get_default_library_paths(), (Paths{"/opt/v/lib"}));
}

// Recognition of an installed package works on the text of the path alone, as the test creates
// none of these files. What counts is a versioned python folder, then site-packages or
// dist-packages, then a "vexo" folder somewhere above the library.
TEST(VexoPaths, PythonPackageLocations) {
    const Layout none{DefaultVexoPaths::NONE, "", ""};
    struct Case {
        // An empty optional stands for a library whose location could not be found, and must lead
        // to NONE like any unknown place.
        std::optional<fs::path> lib;
        Layout expected;
    };
    // The package folder is found by walking up from the library, so ".../vexo/sub/_krel.so" still
    // gives ".../vexo". The version is checked strictly: site-packages needs digits on both sides
    // of the dot, which rules out "python3" and "python3.x", whereas dist-packages also takes a
    // bare "python3" but not "python". The folder name has to match in full, hence no
    // "dist-packages-old".
    const std::vector<Case> cases = {
        {"/usr/lib/python3.11/site-packages/vexo/_krel.so",
         {DefaultVexoPaths::PYTHON_PACKAGE, "/usr/lib/python3.11/site-packages/vexo", ""}},
        {"/v/lib/python3.12/site-packages/vexo/sub/_krel.so",
         {DefaultVexoPaths::PYTHON_PACKAGE, "/v/lib/python3.12/site-packages/vexo", ""}},
        // The walk compares stems: one extension on "vexo" still ends it.
        {"/v/lib/python3.11/site-packages/vexo.libs/_krel.so",
         {DefaultVexoPaths::PYTHON_PACKAGE, "/v/lib/python3.11/site-packages/vexo.libs", ""}},
        // Debian's interpreter: with and without the minor version.
        {"/usr/lib/python3/dist-packages/vexo/_krel.so",
         {DefaultVexoPaths::PYTHON_PACKAGE, "/usr/lib/python3/dist-packages/vexo", ""}},
        {"/usr/local/lib/python3.11/dist-packages/vexo/_krel.so",
         {DefaultVexoPaths::PYTHON_PACKAGE, "/usr/local/lib/python3.11/dist-packages/vexo", ""}},
        {"/tmp/pre fix/lib/python3.11/dist-packages/vexo/_krel.so",
         {DefaultVexoPaths::PYTHON_PACKAGE, "/tmp/pre fix/lib/python3.11/dist-packages/vexo", ""}},
        // No "vexo" ancestor: not the root directory as the package.
        {"/usr/lib/python3.11/site-packages/other/_krel.so", none},
        {"/usr/lib/python3/dist-packages/other/_krel.so", none},
        {"lib/python3.11/site-packages/_krel.so", none},
        {"/usr/lib/python3/site-packages/vexo/_krel.so", none},
        {"/usr/lib/python3.x/site-packages/vexo/_krel.so", none},
        {"/usr/lib/python3.x/dist-packages/vexo/_krel.so", none},
        {"/usr/lib/python/dist-packages/vexo/_krel.so", none},
        {"/usr/lib/python3/dist-packages-old/vexo/_krel.so", none},
        {std::nullopt, none},
        {"/opt/somewhere/_krel.so", none},
    };
    for (const Case& c : cases) {
        expect_layout(*DefaultVexoPaths::from_lib_location(c.lib), c.expected,
                      c.lib ? c.lib->string() : "(none)");
    }
}

TEST(VexoPaths, BuildTreeLocationsNeedTheSourceFolderBesideThem) {
    TempDir repo;
    const fs::path r = repo.path();
    fs::create_directories(r / "build" / "python" / "vexo");
    fs::create_directories(r / "krel");
    // The source tree is expected as "build/..", the unfolded form the code derives from the build
    // directory. Writing r here would name the same folder and still fail the comparison.
    const Layout build_tree{DefaultVexoPaths::BUILD_TREE, r / "build", r / "build" / ".."};
    const Layout none{DefaultVexoPaths::NONE, "", ""};

    // The module itself is never created: the folders around it decide the result, not the file.
    const fs::path module = r / "build" / "python" / "vexo" / "_krel.cpython-311-x86_64-linux-gnu.so";
    const auto paths = DefaultVexoPaths::from_lib_location(module);
    expect_layout(*paths, build_tree, module.string());
    EXPECT_EQ(paths->get_default_library_paths(),
              (Paths{r / "build" / "rtl", r / "build" / "arg-capture-io"}));
    EXPECT_EQ(paths->get_default_include_paths(), (Paths{r / "build" / ".." / "rtl" / "include",
                                                         r / "build" / ".." / "arg-capture-io" / "include"}));

    // Below build/vexo the probe is vexo/krel.
    fs::create_directories(r / "vexo" / "krel");
    // For this path the build directory is r/build/vexo and the source tree r/build/../vexo, which
    // counts only while it holds a krel folder. The nested level therefore appears in both halves
    // of the layout.
    const fs::path nested = r / "build" / "vexo" / "python" / "_krel.so";
    const auto vexo_paths = DefaultVexoPaths::from_lib_location(nested);
    expect_layout(*vexo_paths,
                  {DefaultVexoPaths::BUILD_TREE, r / "build" / "vexo", r / "build" / ".." / "vexo"},
                  nested.string());
    EXPECT_EQ(vexo_paths->get_default_library_paths(),
              (Paths{r / "build" / "vexo" / "rtl", r / "build" / "vexo" / "arg-capture-io"}));
    EXPECT_EQ(vexo_paths->get_default_include_paths(),
              (Paths{r / "build" / ".." / "vexo" / "rtl" / "include",
                     r / "build" / ".." / "vexo" / "arg-capture-io" / "include"}));

    // Without the probe, or with a file in its place.
    fs::remove_all(r / "vexo");
    // r/krel still exists at this point, so NONE also shows that a location below build/vexo does
    // not fall back to the plain build directory.
    expect_layout(*DefaultVexoPaths::from_lib_location(nested), none, "no probe");
    // With a file named vexo, the probe's path runs through something that is not a folder. That
    // has to count as absent and must not surface as an error.
    compile::testing::write_text(r / "vexo", "a file");
    expect_layout(*DefaultVexoPaths::from_lib_location(nested), none, "file at the probe's parent");
    // The file has to go first, since create_directories cannot make a folder where a regular file
    // stands.
    fs::remove(r / "vexo");
    fs::create_directories(r / "vexo");
    // Now krel exists but is a regular file, so a probe that asked only for existence would
    // wrongly accept the tree.
    compile::testing::write_text(r / "vexo" / "krel", "a file");
    expect_layout(*DefaultVexoPaths::from_lib_location(nested), none, "file at the probe");

    // "build" only in a directory's extension: the walk reaches the root.
    expect_layout(*DefaultVexoPaths::from_lib_location(fs::path("/nowhere/x.build/python/_krel.so")), none,
                  "x.build");
}

TEST(VexoPaths, ABuildDirectoryAnywhereFindsTheSourceTreeItRecords) {
    TempDir top;
    const fs::path source = top.path() / "sources";
    // The name contains spaces and is not plain "build", so recognition by folder name cannot help
    // here: only the record leads to the source tree.
    const fs::path build = top.path() / "out of tree build";
    fs::create_directories(source / "rtl" / "include");
    fs::create_directories(source / "arg-capture-io" / "include");
    fs::create_directories(build / "python" / "vexo");
    // The record is written with a line break at its end, while the expected source path has none,
    // so the reader must strip it.
    compile::testing::write_text(build / kSourceDirRecord, source.string() + "\n");
    const Layout recorded{DefaultVexoPaths::BUILD_TREE, build, source};

    // The module and the test programs of the tree, at any depth below it.
    for (const fs::path& lib : {build / "python" / "vexo" / "_krel.cpython-311-x86_64-linux-gnu.so",
                                build / "tests" / "unit" / "compile" / "test_compile", build / "row_sums"}) {
        const auto paths = DefaultVexoPaths::from_lib_location(lib);
        expect_layout(*paths, recorded, lib.string());
        EXPECT_EQ(paths->get_default_library_paths(), (Paths{build / "rtl", build / "arg-capture-io"}));
        EXPECT_EQ(paths->get_default_include_paths(),
                  (Paths{source / "rtl" / "include", source / "arg-capture-io" / "include"}));
        EXPECT_NO_THROW(require_runtime_headers(*paths));
    }

    // The record outranks the guess from a source tree beside the build directory.
    fs::create_directories(top.path() / "krel");
    const fs::path guessed_build = top.path() / "build";
    fs::create_directories(guessed_build);
    const fs::path guessed_module = guessed_build / "python" / "vexo" / "_krel.so";
    // Only the folder name "build" and the krel folder beside it speak for this tree so far, hence
    // the derived "build/.." as source. Checking this first proves that the next change of result
    // comes from the record.
    expect_layout(*DefaultVexoPaths::from_lib_location(guessed_module),
                  {DefaultVexoPaths::BUILD_TREE, guessed_build, guessed_build / ".."},
                  "no record: the guess");
    compile::testing::write_text(guessed_build / kSourceDirRecord, source.string());
    expect_layout(*DefaultVexoPaths::from_lib_location(guessed_module),
                  {DefaultVexoPaths::BUILD_TREE, guessed_build, source}, "record without a line break");

    // An installed package never reads a record above it.
    const fs::path installed = build / "lib" / "python3.11" / "site-packages" / "vexo" / "_krel.so";
    // The build directory above this path still holds a valid record, so the package layout wins
    // only if the installed pattern is tried before any record is looked for.
    expect_layout(*DefaultVexoPaths::from_lib_location(installed),
                  {DefaultVexoPaths::PYTHON_PACKAGE, installed.parent_path(), ""}, installed.string());

    // A record that names no absolute path is no record: the location is not recognised then.
    fs::remove_all(top.path() / "krel");
    const fs::path module = build / "python" / "vexo" / "_krel.so";
    const Layout none{DefaultVexoPaths::NONE, "", ""};
    // Only the first line counts: "\n/x\n" is refused although its second line is an absolute
    // path. A relative name and an option-like "-I/x" are refused too.
    for (const std::string& text :
         {std::string(""), std::string("sources\n"), std::string("\n/x\n"), std::string("-I/x\n")}) {
        compile::testing::write_text(build / kSourceDirRecord, text);
        expect_layout(*DefaultVexoPaths::from_lib_location(module), none, "record \"" + text + "\"");
    }
    fs::remove(build / kSourceDirRecord);
    fs::create_directories(build / kSourceDirRecord);
    // On Linux a folder can be opened like a file and fail only when it is read, so a successful
    // open is not proof of a record.
    expect_layout(*DefaultVexoPaths::from_lib_location(module), none, "a folder in the record's place");
}

TEST(VexoPaths, ARecordedSourceTreeThatHasGoneIsNamedBeforeTheCompilerRuns) {
    TempDir top;
    const fs::path build = top.path() / "build dir";
    fs::create_directories(build);
    compile::testing::write_text(build / kSourceDirRecord, (top.path() / "moved away").string() + "\n");
    const auto paths = DefaultVexoPaths::from_lib_location(build / "python" / "vexo" / "_krel.so");
    // The recorded source tree does not exist, yet the mode is still BUILD_TREE: recognition takes
    // the record at its word and leaves the check to require_runtime_headers.
    ASSERT_EQ(paths->mode(), DefaultVexoPaths::BUILD_TREE);
    try {
        require_runtime_headers(*paths);
        // Without this line a call that throws nothing would skip the catch block and let the test
        // pass.
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // The folder named is the first of the default include paths. Build and source directories
        // both appear, so the reader of the message can see which record is stale.
        EXPECT_EQ(std::string(e.what()), "run-time headers not found under " +
                                             (top.path() / "moved away" / "rtl" / "include").string() +
                                             " (the build directory " + build.string() +
                                             " was configured from " + (top.path() / "moved away").string() +
                                             "; has that source tree been moved or deleted?)");
    }
    const DefaultVexoPaths package(top.path() / "vexo", "", DefaultVexoPaths::PYTHON_PACKAGE);
    EXPECT_THROW(require_runtime_headers(package), std::runtime_error);
    // An empty include folder is enough: the check looks for the folder and not for headers inside
    // it.
    fs::create_directories(top.path() / "vexo" / "include");
    EXPECT_NO_THROW(require_runtime_headers(package));
    // A layout that names no folder has nothing to miss.
    EXPECT_NO_THROW(require_runtime_headers(DefaultVexoPaths("", "", DefaultVexoPaths::NONE)));
}

TEST(VexoPaths, OurOwnBuildTreeIsRecognised) {
    const char* source = std::getenv("KREL_SOURCE_DIR");
    if (source == nullptr) {
        GTEST_SKIP() << "KREL_SOURCE_DIR is not set";
    }
    // Wherever this tree was configured, this program finds the sources it was built from.
    const auto paths = DefaultVexoPaths::from_lib_location(find_lib_location());
    ASSERT_EQ(paths->mode(), DefaultVexoPaths::BUILD_TREE);
    // Here the folders are compared on disk, so a symbolic link or a ".." in either spelling does
    // no harm.
    EXPECT_TRUE(fs::equivalent(paths->secondary_dir(), source)) << paths->secondary_dir();
    // The folder-name guess could also have produced BUILD_TREE, so the record is looked for
    // explicitly.
    EXPECT_TRUE(fs::is_regular_file(paths->primary_dir() / kSourceDirRecord)) << paths->primary_dir();
    EXPECT_NO_THROW(require_runtime_headers(*paths));
}

// The shared core the sanitizer tree links, when this process has it mapped.
std::optional<fs::path> mapped_shared_core() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // The fields before the file name hold no slash, so the first one starts the path.
        // Anonymous mappings have none, and the npos test must come first because substr would
        // throw on it.
        const std::size_t at = line.find('/');
        if (at != std::string::npos && fs::path(line.substr(at)).filename() == "libkrel_core.so") {
            // A library is usually mapped in several pieces with a line for each, and the first
            // match is enough.
            return fs::canonical(line.substr(at));
        }
    }
    return std::nullopt;
}

TEST(VexoPaths, FindLibLocationNamesTheFileThatHoldsTheCode) {
    // The core is linked statically into this test program, except in the sanitizer tree.
    const auto location = find_lib_location();
    ASSERT_TRUE(location);
    // /proc/self/exe is a link to the running program, so it is resolved before the comparison.
    // The shared core takes precedence when it is mapped, because the code then lives there and
    // not in the executable.
    EXPECT_EQ(*location, mapped_shared_core().value_or(fs::canonical("/proc/self/exe")));
}

}  // namespace
}  // namespace vexo::util
