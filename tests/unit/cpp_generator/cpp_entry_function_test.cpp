/*
 * Pins the text that the C++ generator writes around a function's body: signature, allocations and
 * frees, file-scope externals and the capture context. A test first adds containers, externals or
 * metadata to the fixture's builder, then makes a generator over that function and calls
 * generate() or a single emitting step. Body text and file-scope text arrive in separate streams,
 * main_stream and globals_stream, and are mostly compared as whole strings, so order and spacing
 * count too. Input that cannot be written must raise an exception, and for containers and
 * externals its message has to contain the offending name.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "generator_fixture.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"

namespace krel::codegen::testing {
namespace {

using types::AllocationType;
using types::PrimitiveType;
using types::StorageType;

const types::Scalar kInt32(PrimitiveType::Int32);
const types::Scalar kDouble(PrimitiveType::Double);

// An opaque pointer with the given storage, which the entry function allocates and frees.
types::Pointer managed_pointer(const std::string& storage, long bytes, bool deallocate = true) {
    // Allocation is always managed and only the free depends on the flag: with deallocate false
    // the code allocates and leaves the buffer alone at the end. The pointer has no pointee type,
    // which is why the expected text declares such containers as void*.
    return types::Pointer(StorageType(storage, symbolic::integer(bytes), AllocationType::Managed,
                                      deallocate ? AllocationType::Managed : AllocationType::Unmanaged,
                                      symbolic::Expression()),
                          0, "");
}

class CppEntryFunction : public GeneratorTest {};

TEST_F(CppEntryFunction, SignatureOfArgumentsAndReturnType) {
    {
        // With no arguments the list is written as "(void)", and without a return type set the
        // function returns void.
        auto generator = this->generator();
        EXPECT_EQ(generator->function_definition(), "extern \"C\" void f(void)");
    }
    builder_.set_return_type(kInt32);
    // The last parameter makes a container an argument. Arguments appear in the signature in the
    // order they were added, n before a.
    builder_.add_container("n", kInt32, true);
    builder_.add_container("a", types::Pointer(kDouble), true);
    auto generator = this->generator(0, false, "pre_");
    // The prefix goes on the function's name but not on its arguments.
    EXPECT_EQ(generator->function_definition(), "extern \"C\" int32_t pre_f(int32_t n, double *a)");
}

TEST_F(CppEntryFunction, AllocationsAtTheTopAndFreesAtTheEndOfTheBody) {
    // The heap buffer needs both a malloc and a free. The stack buffer comes from alloca, which
    // the return releases, so a free for it would be wrong.
    builder_.add_container("heap", managed_pointer("CPU_Heap", 64));
    builder_.add_container("stack", managed_pointer("CPU_Stack", 32));
    // A transient the body never names is not declared at all: a GPU program's host would declare the
    // loops and buffers of its kernels unread, which nvcc warns of.
    builder_.add_container("t", kInt32);
    // An argument asking for allocation gets the line without a declaration.
    builder_.add_container("arg", managed_pointer("CPU_Heap", 8, false), true);
    auto generator = this->generator(0, false, "pre_");
    generator->generate();
    // arg was added last but comes first, ahead of the transients. It has no free, since it was
    // built with deallocate false. The prefix is put on malloc and free but not on alloca.
    EXPECT_EQ(generator->main_stream().str(), "    arg = reinterpret_cast<void* >(pre_malloc(8));\n"
                                              "    void* heap;\n"
                                              "    heap = reinterpret_cast<void* >(pre_malloc(64));\n"
                                              "    void* stack;\n"
                                              "    stack = reinterpret_cast<void* >(alloca(32));\n"
                                              "    pre_free(heap);\n");
}

TEST_F(CppEntryFunction, ATransientIsDeclaredWhereTheBodyNamesIt) {
    builder_.set_return_type(kInt32);
    builder_.add_container("t", kInt32);
    builder_.add_container("unread", kInt32);
    // The return statement is the only place that names t. That is enough to have it declared,
    // while unread leaves no trace in the text.
    builder_.add_return(function().root(), "t");
    auto generator = this->generator();
    generator->generate();
    EXPECT_EQ(generator->main_stream().str(), "    int32_t t;\n    return t;\n");
}

TEST_F(CppEntryFunction, AReturnAtTheEndOfTheRootWritesTheOnlyFrees) {
    builder_.add_container("heap", managed_pointer("CPU_Heap", 64));
    // An empty name returns no value and is written as "return ;", with the space.
    builder_.add_return(function().root(), "");
    auto generator = this->generator();
    generator->generate();
    // The free has to stand before the return, as code after it would not run. It must also appear
    // just once: a second one at the end of the body would repeat the same free in the text.
    EXPECT_EQ(
        generator->main_stream().str(),
        "    void* heap;\n    heap = reinterpret_cast<void* >(malloc(64));\n    free(heap);\n    return ;\n");
}

TEST_F(CppEntryFunction, DeviceAllocationsAreCheckedAndFreedOnTheDevice) {
    builder_.add_container("dev", managed_pointer("NV_Generic", 128));
    auto generator = this->generator();
    generator->generate();
    // cudaMalloc and cudaFree act on the current device, so each is preceded by its own
    // cudaSetDevice(0). A failed allocation prints the container's name and aborts, so the body is
    // not entered with an unset pointer.
    EXPECT_EQ(generator->main_stream().str(),
              "    void* dev;\n"
              "    cudaSetDevice(0);\n"
              "    if (cudaMalloc(&dev, 128) != cudaSuccess) {\n"
              "        fprintf(stderr, \"%s\\n\", \"[ERROR] cudaMalloc failed for the container dev\");\n"
              "        abort();\n"
              "    }\n"
              "    cudaSetDevice(0);\n"
              "    cudaFree(dev);\n");
}

TEST_F(CppEntryFunction, StorageOutsideTheTablesWritesNothingAndAMissingSizeIsRefused) {
    // Managed allocation alone does not produce code: NV_Shared gets neither an allocation nor a
    // free, and no error either.
    builder_.add_container("shared", managed_pointer("NV_Shared", 16));
    {
        auto generator = this->generator();
        generator->generate();
        // Nor a declaration, as the body never names it.
        EXPECT_EQ(generator->main_stream().str(), "");
    }
    builder_.add_container(
        "nosize", types::Pointer(StorageType("CPU_Heap", symbolic::Expression(), AllocationType::Managed,
                                             AllocationType::Managed, symbolic::Expression()),
                                 0, ""));
    // This generator sees both containers. shared is still passed over silently, while nosize must
    // stop the generation.
    auto generator = this->generator();
    try {
        generator->generate();
        ADD_FAILURE() << "an allocation without a size was written";
    } catch (const InvalidKRELException& error) {
        // Only the name is looked for, so the wording of the message can change as long as it
        // tells which container lacks its size.
        EXPECT_NE(std::string(error.what()).find("nosize"), std::string::npos) << error.what();
    }
}

TEST_F(CppEntryFunction, GlobalsHoldTheWarmUpAndTheExternals) {
    // A function external becomes a prototype, while a pointer external is declared as a variable
    // of its pointee type: Pointer(kDouble) gives "double pre_ext_data", not "double *". External
    // linkage writes extern, internal linkage a static definition with the initializer if there is
    // one.
    builder_.add_external("ext_fn", types::Function(kInt32, false), LinkageType_External);
    builder_.add_external("ext_data", types::Pointer(kDouble), LinkageType_External);
    builder_.add_external("own_data", types::Pointer(StorageType::CPU_Stack(), 0, "42", kInt32),
                          LinkageType_Internal);
    builder_.add_external("own_plain", types::Pointer(kInt32), LinkageType_Internal);
    const std::string externals = "extern \"C\" int32_t pre_ext_fn();\n"
                                  "extern double pre_ext_data;\n"
                                  "static int32_t pre_own_data = 42;\n"
                                  "static int32_t pre_own_plain;\n";
    // The constructor attribute makes this function run when the program or library is loaded,
    // before the entry function can be called.
    const std::string warm_up_head =
        "static void __attribute__((constructor)) __tavio_gpu_context_warmup(void) {\n";
    struct Case {
        int device_kind;
        std::string globals;
    };
    // Kind 0 writes no warm-up function, kind 1 one that makes two CUDA calls, kind 2 one with an
    // empty body. The externals follow unchanged in all three cases.
    for (const Case& c :
         {Case{0, externals},
          Case{1, warm_up_head + "    (void)cudaSetDevice(0);\n    (void)cudaFree(0);\n}\n" + externals},
          Case{2, warm_up_head + "}\n" + externals}}) {
        auto generator = this->generator(c.device_kind, false, "pre_");
        generator->generate();
        EXPECT_EQ(generator->globals_stream().str(), c.globals) << c.device_kind;
    }
}

TEST_F(CppEntryFunction, ExternalsOfTheWrongKindOrWithANonLiteralInitializerAreNamed) {
    struct Case {
        std::string name;
        std::unique_ptr<types::IType> type;
    };
    // The cases are pushed one by one because the unique_ptr member makes Case move-only, and a
    // braced list would have to copy it.
    std::vector<Case> cases;
    // Four ways to be refused: a type that is no pointer, a pointer without a pointee, an
    // initializer that carries further code, and a fractional literal for an integer. The
    // initializer is pasted into the source text, so anything but a literal of the right type must
    // be stopped.
    cases.push_back({"scalar_ext", std::make_unique<types::Scalar>(PrimitiveType::Int32)});
    cases.push_back({"opaque_ext", std::make_unique<types::Pointer>()});
    cases.push_back({"code_ext", std::make_unique<types::Pointer>(StorageType::CPU_Stack(), 0,
                                                                  "1); system(\"x\"", kInt32)});
    cases.push_back(
        {"float_as_int", std::make_unique<types::Pointer>(StorageType::CPU_Stack(), 0, "1.5", kInt32)});
    for (const Case& c : cases) {
        // A fresh builder per case leaves one bad external in each function, so the exception can
        // only come from the case at hand.
        builder::StructuredKRELBuilder builder("g", FunctionType_CPU);
        builder.add_external(c.name, *c.type, LinkageType_Internal);
        analysis::AnalysisManager manager(builder.subject());
        auto none = InstrumentationPlan::none(builder.subject());
        auto capture = ArgCapturePlan::none(builder.subject());
        CPPCodeGenerator generator(builder.subject(), manager, *none, *capture,
                                   std::make_shared<CodeSnippetFactory>(nullptr), "", 0);
        try {
            generator.dispatch_globals();
            ADD_FAILURE() << c.name << " was declared";
        } catch (const InvalidKRELException& error) {
            EXPECT_NE(std::string(error.what()).find(c.name), std::string::npos) << error.what();
        }
    }
}

TEST_F(CppEntryFunction, CaptureContextBeforeTheSignatureWithEscapedLiterals) {
    {
        auto generator = this->generator(0, true);
        std::ostringstream out;
        // Capture is on but no path has been set. The lookup must fail before the first character
        // is written, so that no half of the context is left in the output.
        EXPECT_THROW(generator->emit_capture_context_init(out), std::out_of_range);
        EXPECT_EQ(out.str(), "");
    }
    // In the expected literal the newline becomes \012 and the byte 0xE9 becomes \351, as 3*64 +
    // 5*8 + 1 = 233. An octal escape ends after three digits, so the 7 that follows stays a
    // character of its own; a hex escape would have absorbed it.
    function().add_metadata("arg_capture_path", "/tmp/a \"b\"\\c\n\xe9"
                                                "7");
    auto generator = this->generator(0, true);
    const std::string text = main_source(*generator);
    // Priority 1000 runs this constructor before those without a priority, which include the
    // warm-up function. The text is searched as one piece down to the opening brace, so nothing
    // may come between the context and the signature.
    const std::string context =
        "static __tavio_capture_t* __tavio_capture_ctx;\n"
        "static void __attribute__((constructor(1000))) __tavio_capture_ctx_init(void) {\n"
        "\t__tavio_capture_ctx = __tavio_capture_init(\"f\", \"/tmp/a \\\"b\\\"\\\\c\\012\\3517\");\n"
        "}\n\n"
        "extern \"C\" void f(void)\n{\n";
    EXPECT_NE(text.find(context), std::string::npos) << text;

    // The metadata is still set here. It is the plan without entries that keeps the context out,
    // not a missing path.
    auto without = this->generator(0, false);
    EXPECT_EQ(main_source(*without).find("__tavio_capture_ctx"), std::string::npos);
}

}  // namespace
}  // namespace krel::codegen::testing
