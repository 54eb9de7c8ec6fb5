// Calls, invokes and constant loads generated, compiled through the driver, loaded and run on real
// arrays. Every case is a branch of one function selected by its first argument, so that the compiler
// runs once; the program goes through its JSON form first, so that the readers of the nodes are part of
// the road.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/core/call_node.h"
#include "krel/library_nodes/core/invoke_node.h"
#include "krel/library_nodes/core/load_const_node.h"
#include "krel/platform/process_runner.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::library_nodes::testing::core_end_to_end {
namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;
namespace fs = std::filesystem;
using symbolic::parse;
using symbolic::symbol;

// The length of every array, the n passed to the program and the size of the constants all follow
// from this. The message expected for the short file does not: its 48 is 6 * 8 bytes and its 40 is
// one double less, so both numbers must be changed along with this value.
constexpr int kSize = 6;
const types::Scalar kInt64(types::PrimitiveType::Int64);
const types::Scalar kDouble(types::PrimitiveType::Double);
const types::Pointer kDoublePointer(kDouble);
const types::Pointer kInt64Pointer(kInt64);

// which, n, x, y, res, flags, fp
using Entry = std::int64_t(std::int64_t, std::int64_t, double*, double*, double*, std::int64_t*, void*);

// Functions the generated code calls by name: a C function and a C++ one that throws.
const char* const kHelperSource = R"(#include <cmath>
#include <stdexcept>
extern "C" double krel_test_scale_add(double a, double b) { return 2.0 * a + b; }
extern "C" double krel_test_checked_sqrt(double x) {
    if (x < 0) throw std::domain_error("negative");
    return std::sqrt(x);
}
)";

// Repeats the formula of krel_test_scale_add in kHelperSource. The results are compared exactly,
// so the two must stay the same.
double reference_scale_add(double a, double b) {
    return 2.0 * a + b;
}
// The target handed over in fp. It gives other results than the named callee, so a call that went
// to the wrong one would show: for -0.5 and 1.25 this yields -1.625 and the other 0.25.
double through_pointer(double a, double b) {
    return a * b - 1.0;
}

// The bytes of the constants: kSize doubles.
std::vector<std::uint8_t> constant_bytes() {
    std::vector<double> values(kSize);
    for (int i = 0; i < kSize; ++i)
        values[i] = 0.5 * i * i - 3.0;
    std::vector<std::uint8_t> bytes(sizeof(double) * kSize);
    // Copying the object representation keeps the byte order of this machine, which is also where
    // the generated code reads the bytes as doubles.
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Must match the formula in constant_bytes(). The values run from -3.0 to 9.5 in multiples of one
// half, which a double holds exactly, so they can be compared with EXPECT_EQ.
double constant_value(int i) {
    return 0.5 * i * i - 3.0;
}

// Adds a sequential loop with indvar from 0 while it is below n, and returns its body for the
// caller to fill. The index becomes a container of the function, hence the different name in every
// use.
scf::Sequence& elementwise(builder::StructuredKRELBuilder& b, scf::Sequence& body,
                           const std::string& indvar) {
    b.add_container(indvar, kInt64);
    return b
        .add_map(body, symbol(indvar), symbolic::Lt(symbol(indvar), symbol("n")), parse("0"),
                 parse(indvar + " + 1"), scf::ScheduleType_Sequential::create())
        .root();
}

// res[i] = callee(x[i], y[i]) as a call node.
void add_binary_call(builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& indvar,
                     const std::string& callee) {
    auto& block = b.add_block(elementwise(b, body, indvar));
    // The callee is only a name here: it may be a declared function or a container holding a
    // function pointer, so one helper serves both call cases. Since 2a + b is not symmetric,
    // swapped arguments would be noticed.
    auto& call = b.add_library_node<df::CallNode>(
        block, DebugInfo(), callee, std::vector<std::string>{"_ret"}, std::vector<std::string>{"a", "b"},
        std::vector<df::PointerAccessMetaHandle>{});
    b.add_computational_memlet(block, b.add_access(block, "x"), call, "a", {symbol(indvar)}, kDoublePointer);
    b.add_computational_memlet(block, b.add_access(block, "y"), call, "b", {symbol(indvar)}, kDoublePointer);
    b.add_computational_memlet(block, call, "_ret", b.add_access(block, "res"), {symbol(indvar)},
                               kDoublePointer);
}

// A pointer container filled by a constant load, then res[i] = p[i].
void add_constant_copy(builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& prefix,
                       std::unique_ptr<df::ConstSource> source) {
    // The prefix keeps the pointer and the index of the three constant branches apart, as they all
    // live in the same function.
    const std::string pointer = prefix + "p";
    b.add_container(pointer, kDoublePointer);
    auto& block = b.add_block(body);
    auto& load =
        b.add_library_node<df::LoadConstNode>(block, DebugInfo(), kDoublePointer.clone(), std::move(source));
    // The empty subset stores into the pointer container itself and not into an element it points
    // to. The block stands before the loop, so the constant is loaded once.
    b.add_computational_memlet(block, load, "_out", b.add_access(block, pointer), {}, kDoublePointer);
    krel::testing::add_computation(b, elementwise(b, body, prefix + "i"), df::TaskletCode::assign, "res",
                                   prefix + "i", {{pointer, prefix + "i"}});
}

// Both paths must be set before program() runs, because the nodes keep the names given to them
// there.
struct Files {
    fs::path full;    // holds every constant byte; its name has quotes, a newline and a byte above 127
    fs::path short_;  // holds one double less
};

// The enumerators are the values of the entry's first argument: each branch compares "which" with
// one of them, from 0 for DirectCall to 5 for ShortRawFile. The underlying type is that of the
// parameter.
enum Case : std::int64_t { DirectCall, IndirectCall, Invoke, InMemory, RawFile, ShortRawFile };

std::unique_ptr<StructuredKREL> program(const Files& files) {
    builder::StructuredKRELBuilder b("core_nodes", FunctionType_CPU, kInt64);
    StructuredKREL& function = b.subject();
    // The containers added with true as third argument are the parameters of the entry, and their
    // order has to stay that of Entry, through which the tests call it.
    b.add_container("which", kInt64, true);
    b.add_container("n", kInt64, true);
    for (const char* array : {"x", "y", "res"})
        b.add_container(array, kDoublePointer, true);
    b.add_container("flags", kInt64Pointer, true);
    // An untyped pointer: the function's containers say nothing about the signature of what it
    // points to.
    b.add_container("fp", types::Pointer(), true);
    types::Function binary(kDouble, false);
    binary.add_param(kDouble);
    binary.add_param(kDouble);
    // The helpers are declared here by name and signature only; their code lives in the separate
    // library built by SetUpTestSuite.
    b.add_container("krel_test_scale_add", binary, false, true);
    types::Function unary(kDouble, false);
    unary.add_param(kDouble);
    b.add_container("krel_test_checked_sqrt", unary, false, true);

    auto& selector = b.add_if_else(function.root());
    // Every call opens a new case of the selector, so it is to be used once per enumerator.
    auto branch = [&](Case which) -> scf::Sequence& {
        return b.add_case(selector, symbolic::Eq(symbol("which"), symbolic::integer(which)));
    };
    add_binary_call(b, branch(DirectCall), "i0", "krel_test_scale_add");
    add_binary_call(b, branch(IndirectCall), "i1", "fp");
    {
        auto& block = b.add_block(elementwise(b, branch(Invoke), "i2"));
        auto& invoke = b.add_library_node<df::InvokeNode>(block, DebugInfo(), "krel_test_checked_sqrt",
                                                          std::vector<std::string>{"_ret"},
                                                          std::vector<std::string>{"v"});
        b.add_computational_memlet(block, b.add_access(block, "x"), invoke, "v", {symbol("i2")},
                                   kDoublePointer);
        b.add_computational_memlet(block, invoke, "_ret", b.add_access(block, "res"), {symbol("i2")},
                                   kDoublePointer);
        // "_unwind" is not among the outputs given to the constructor, yet it can be connected
        // like one. It is stored as an integer per element, telling which calls threw.
        b.add_computational_memlet(block, invoke, "_unwind", b.add_access(block, "flags"), {symbol("i2")},
                                   kInt64Pointer);
    }
    add_constant_copy(b, branch(InMemory), "mem_",
                      std::make_unique<df::InMemoryConstSource>(constant_bytes()));
    add_constant_copy(b, branch(RawFile), "raw_",
                      std::make_unique<df::RawFileConstSource>(files.full, sizeof(double) * kSize));
    // The node claims 48 bytes while the file holds 40. Building and compiling the program succeed
    // regardless; the difference shows only when this branch runs.
    add_constant_copy(b, branch(ShortRawFile), "short_",
                      std::make_unique<df::RawFileConstSource>(files.short_, sizeof(double) * kSize));
    // Stands after the selector, so any branch that completes ends in the same return of 0.
    b.add_constant_return(function.root(), "0", kInt64);
    function.validate();
    // Through the JSON form: what is compiled is what the readers made of it.
    return function.clone();
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    // The stream is a temporary and closes at the end of the statement, so the bytes are written
    // out before anything opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The compiled program is shared by the whole suite and the arrays belong to each test. Building
// happens once in SetUpTestSuite, and SetUp then only looks up the entry and refills the arrays.
class CoreNodesEndToEnd : public ::testing::Test {
protected:
    // The order matters: the helpers are built and loaded before the library that refers to them,
    // and the files exist before the program that names them is made. Without a compiler it
    // returns early and the static pointers stay null.
    static void SetUpTestSuite() {
        if (vexo::compile::testing::real_compiler().empty())
            return;
        serializer::register_default_serializers();
        dir_ = new vexo::compile::testing::TempDir();
        const fs::path source = dir_->path() / "helpers.cpp";
        std::ofstream(source) << kHelperSource;
        const fs::path helpers = dir_->path() / "libkrel_core_helpers.so";
        vexo::compile::run_command({vexo::compile::testing::real_compiler(), "-shared", "-fPIC", "-o",
                                    helpers.string(), source.string()},
                                   "helpers do not compile: ", vexo::compile::ToolKind::Compiler);
        // Global, so that the generated library finds the helpers when it is loaded.
        helpers_ = new codegen::testing::LoadedLibrary(helpers, krel::testing::Symbols::Global);
        files_.full = dir_->path() / std::string("con\"st\nant \xc3\xa9.raw");
        files_.short_ = dir_->path() / "short.raw";
        const std::vector<std::uint8_t> bytes = constant_bytes();
        write_bytes(files_.full, bytes);
        // Leaves out the last double: 48 - 8 = 40 bytes.
        write_bytes(files_.short_, std::vector<std::uint8_t>(bytes.begin(), bytes.end() - sizeof(double)));
        function_ = program(files_).release();
        library_ =
            new codegen::testing::LoadedLibrary(codegen::testing::build_library(*function_, dir_->path()));
    }
    // Takes things down in reverse: the generated library goes before the helpers it refers to,
    // and the directory holding their files goes last. After an early return of the setup the
    // pointers are null, and deleting them does nothing.
    static void TearDownTestSuite() {
        delete library_;
        delete function_;
        delete helpers_;
        delete dir_;
    }

    void SetUp() override {
        // Has to come before library_ is used, which is null when no compiler was found.
        KREL_REQUIRE_BACKEND_COMPILER();
        entry_ = library_->entry<Entry>("core_nodes");
        ASSERT_NE(entry_, nullptr);
        reset();
    }

    // x starts at -2.0 and -0.5 and is positive from index 2 on, so the invoke test meets both
    // outcomes. The fill values -7.0 and -1 are results that no case expects, so an element that
    // was never written stands out.
    void reset() {
        for (int i = 0; i < kSize; ++i) {
            x_[i] = 1.5 * i - 2.0;
            y_[i] = 0.25 * i * i + 1.0;
            res_[i] = -7.0;
            flags_[i] = -1;
        }
    }

    void run(Case which) {
        // The function pointer is passed in every case, though only the IndirectCall branch uses
        // it.
        entry_(which, kSize, x_, y_, res_, flags_, reinterpret_cast<void*>(&through_pointer));
    }

    static vexo::compile::testing::TempDir* dir_;
    static codegen::testing::LoadedLibrary* helpers_;
    static Files files_;
    static StructuredKREL* function_;
    static codegen::testing::LoadedLibrary* library_;
    Entry* entry_ = nullptr;
    double x_[kSize], y_[kSize], res_[kSize];
    std::int64_t flags_[kSize];
};

vexo::compile::testing::TempDir* CoreNodesEndToEnd::dir_ = nullptr;
codegen::testing::LoadedLibrary* CoreNodesEndToEnd::helpers_ = nullptr;
Files CoreNodesEndToEnd::files_;
StructuredKREL* CoreNodesEndToEnd::function_ = nullptr;
codegen::testing::LoadedLibrary* CoreNodesEndToEnd::library_ = nullptr;

TEST_F(CoreNodesEndToEnd, CallsComputeWhatTheirCalleesDo) {
    const struct {
        Case which;
        std::function<double(double, double)> reference;
    } cases[] = {{DirectCall, reference_scale_add}, {IndirectCall, through_pointer}};
    for (const auto& c : cases) {
        // Clears the results of the previous case, which could otherwise hide a branch that writes
        // nothing.
        reset();
        run(c.which);
        for (int i = 0; i < kSize; ++i) {
            // Exact comparison works because the inputs are small multiples of 0.5 and 0.25, for
            // which both formulas have exact results in a double.
            EXPECT_EQ(res_[i], c.reference(x_[i], y_[i])) << "case " << c.which << " at " << i;
        }
    }
}

TEST_F(CoreNodesEndToEnd, AnInvokeThatThrowsSetsUnwindAndTheProgramGoesOn) {
    run(Invoke);
    for (int i = 0; i < kSize; ++i) {
        // The same condition on which the helper throws. It holds for the first two elements, so
        // the later ones show that the loop carries on after an exception.
        const bool throws = x_[i] < 0;
        // Starting from -1, the flag must be written on success as well, not just set when a call
        // throws.
        EXPECT_EQ(flags_[i], throws ? 1 : 0) << "at " << i;
        if (!throws) {
            EXPECT_EQ(res_[i], std::sqrt(x_[i])) << "at " << i;
        }
    }
}

TEST_F(CoreNodesEndToEnd, ConstantsHoldTheBytesTheyWereMadeFrom) {
    // Both sources were made from the same bytes, so one expectation serves the array in the
    // program and the file.
    for (const Case which : {InMemory, RawFile}) {
        reset();
        run(which);
        for (int i = 0; i < kSize; ++i) {
            EXPECT_EQ(res_[i], constant_value(i)) << "case " << which << " at " << i;
        }
    }
}

// A death test, because the reader ends the process instead of returning an error. The child must
// exit with code 1 and print both sizes: 5 * 8 bytes found and 6 * 8 asked for.
TEST_F(CoreNodesEndToEnd, AShortRawFileStopsTheProgramWithTheReadersMessage) {
    // The child is forked from this process, library loaded, and stops inside the reader.
    EXPECT_EXIT(run(ShortRawFile), ::testing::ExitedWithCode(1), "holds 40 bytes, 48 expected");
}

}  // namespace
}  // namespace krel::library_nodes::testing::core_end_to_end
