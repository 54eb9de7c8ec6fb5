// The CUDA and HIP spellings: exact texts where they differ from C++ (type names, memory-space
// qualifiers, zero literals, externals), the same texts as C++ elsewhere, and one device source of
// declarations, zeros, tasklets and expressions that the CUDA compiler and hipcc must accept. Nothing
// runs: there is no GPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "evaluated_expressions.h"
#include "generated_code.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/codegen/language_extensions/device_language_extension.h"
#include "krel/ir/exceptions.h"
#include "spelling_types.h"

namespace krel::codegen {
namespace {

using symbolic::integer;
using symbolic::symbol;
using types::PrimitiveType;
using types::StorageType;
using namespace testing;

// The 0 and the empty string fill the places where `aligned` further down has 16 and "1.0": with
// no alignment and no initializer, the declaration text shows nothing but the effect of the
// storage.
TypePtr stored(StorageType storage, PrimitiveType p) {
    return std::make_shared<types::Scalar>(storage, 0, "", p);
}
// The storage given here is the array's own; the element keeps the one it came with. The two can
// differ, and the rows "c" and "cc" depend on that. The element is dereferenced, so it must not be
// null.
TypePtr stored_array(StorageType storage, const TypePtr& element, long count) {
    return std::make_shared<types::Array>(storage, 0, "", *element, integer(count));
}

// Both device extensions over one function: 64-bit scalars a to d, a pointer p, an external ext and the
// structure S {float}.
class DeviceExtensionTest : public ::testing::Test {
protected:
    // The extensions are made before the body adds a container, external or structure, yet the
    // tests expect them to know `ext` and `S`; they must therefore look names up when a text is
    // asked for, not when they are built. The C++ extension gets an empty prefix, so its texts
    // equal the device ones only for expressions that name no external.
    DeviceExtensionTest()
        : builder_("f", FunctionType_CPU), cuda_(builder_.subject(), "__ext_"),
          hip_(builder_.subject(), "__ext_"), cpp_(builder_.subject(), "") {
        for (const char* name : {"a", "b", "c", "d"}) {
            builder_.add_container(name, types::Scalar(PrimitiveType::Int64), true);
        }
        builder_.add_container("p", types::Pointer(types::Scalar(PrimitiveType::Float)), true);
        builder_.add_external("ext", types::Scalar(PrimitiveType::Int32), LinkageType_External);
        builder_.add_structure("S", false).add_member(types::Scalar(PrimitiveType::Float));
    }

    // Pointers to the base class, so that one loop body checks both languages through the shared
    // interface. They point at members and are good only while the fixture lives.
    std::vector<DeviceLanguageExtension*> both() { return {&cuda_, &hip_}; }

    // Must stay the first member: members are initialized in declaration order and the three
    // extensions take `builder_.subject()`. In the reverse order of destruction the function also
    // outlives them.
    builder::StructuredKRELBuilder builder_;
    CUDALanguageExtension cuda_;
    ROCMLanguageExtension hip_;
    CPPLanguageExtension cpp_;
};

TEST_F(DeviceExtensionTest, TagsAndClassesTellTheLanguagesApart) {
    EXPECT_EQ(cuda_.language(), "CUDA");
    EXPECT_EQ(hip_.language(), "ROCM");
    // References to the common base turn the casts below into run-time questions about the object,
    // as code that holds just a LanguageExtension would ask them.
    LanguageExtension& cuda = cuda_;
    LanguageExtension& hip = hip_;
    EXPECT_EQ(dynamic_cast<ROCMLanguageExtension*>(&cuda), nullptr);
    EXPECT_EQ(dynamic_cast<CUDALanguageExtension*>(&hip), nullptr);
    // The device extensions give many texts equal to the C++ ones but are not C++ extensions by
    // class, so a test for CPPLanguageExtension does not catch them by accident.
    EXPECT_EQ(dynamic_cast<CPPLanguageExtension*>(&cuda), nullptr);
}

TEST_F(DeviceExtensionTest, TypeNamesAndZeros) {
    for (DeviceLanguageExtension* extension : both()) {
        for (const PrimitiveRow& row : primitive_rows(Language::Device)) {
            SCOPED_TRACE(extension->language() + " " + row.spelling);
            EXPECT_EQ(extension->primitive_type(row.type), row.spelling);
            // A null zero in the table marks a type without a value. The call is made twice
            // because the first check looks at the message and the second at the exception's
            // class.
            if (row.zero == nullptr) {
                EXPECT_EQ(message_of([&] { extension->zero(row.type); }), "No zero for void type possible");
                EXPECT_THROW(extension->zero(row.type), InvalidKRELException);
            } else {
                EXPECT_EQ(extension->zero(row.type), row.zero);
            }
        }
        // 19 is cast in as a value without a spelling. The two methods differ on it:
        // primitive_type throws, while zero falls back to "0.0". An unknown type is thus noticed
        // by its name and not by its zero.
        EXPECT_EQ(message_of([&] { extension->primitive_type(static_cast<PrimitiveType>(19)); }),
                  "Unknown primitive type");
        EXPECT_EQ(extension->zero(static_cast<PrimitiveType>(19)), "0.0");
    }
}

// One row serves two checks: its exact text here and its acceptance by a device compiler in
// DeviceSource. There the rows are declared side by side, so a new row needs a name that is not
// yet taken in its scope.
struct DeviceDeclarationRow {
    std::string name;
    TypePtr type;
    // Passed for both trailing parameters of declaration. When on, the alignment and the
    // initializer are written; when off, both are dropped, as "ax" and "quiet" show with the same
    // type.
    bool flags;
    std::string expected;
    bool file_scope;  // __constant__ variables live at file scope, the others in a kernel
};

// The rows fix where the qualifier comes from. A shared array of plain floats is qualified by its
// own storage: `__shared__ float buf[256]`. A constant array of plain ints is not and reads `int
// c[8]`, so it belongs in the kernel; constant storage on the element gives `__constant__ int
// cc[8]`, which belongs at file scope.
std::vector<DeviceDeclarationRow> device_declarations() {
    const auto f32 = scalar(PrimitiveType::Float);
    const auto shared_f32 = stored(StorageType::NV_Shared(), PrimitiveType::Float);
    const auto aligned =
        std::make_shared<types::Scalar>(StorageType::CPU_Stack(), 16, "1.0", PrimitiveType::Double);
    return {
        {"x", stored(StorageType::NV_Constant(), PrimitiveType::Float), false, "__constant__ float x", true},
        {"y", f32, false, "float y", false},
        {"tmp", shared_f32, false, "__shared__ float tmp", false},
        {"c", stored_array(StorageType::NV_Constant(), scalar(PrimitiveType::Int32), 8), false, "int c[8]",
         false},
        {"cc",
         stored_array(StorageType::CPU_Stack(), stored(StorageType::NV_Constant(), PrimitiveType::Int32), 8),
         false, "__constant__ int cc[8]", true},
        {"buf", stored_array(StorageType::NV_Shared(), f32, 256), false, "__shared__ float buf[256]", false},
        // An array and its element both in shared memory: the qualifier once.
        {"s", stored_array(StorageType::NV_Shared(), shared_f32, 32), false, "__shared__ float s[32]", false},
        {"grid",
         stored_array(StorageType::NV_Shared(), stored_array(StorageType::NV_Shared(), shared_f32, 4), 4),
         false, "__shared__ float grid[4][4]", false},
        {"sp", pointer(shared_f32), false, "__shared__ float *sp", false},
        {"st", std::make_shared<types::Structure>(StorageType::NV_Shared(), 0, "", "S"), false,
         "__shared__ S st", false},
        {"ax", aligned, true, "double ax __attribute__((aligned(16))) = 1.0", false},
        {"quiet", aligned, false, "double quiet", false},
        {"f",
         pointer(function_type(scalar(PrimitiveType::Int32), {f32, scalar(PrimitiveType::Double)}, false)),
         false, "int (*f)(float , double )", false},
        {"g", pointer(function_type(scalar(PrimitiveType::Int32), {}, true)), false, "int (*g)(...)", false},
        {"q", opaque_pointer(), false, "void* q", false},
        {"u", scalar(PrimitiveType::UInt8), false, "unsigned char u", false},
    };
}

TEST_F(DeviceExtensionTest, DeclarationsCarryTheMemorySpaceOnce) {
    for (DeviceLanguageExtension* extension : both()) {
        for (const DeviceDeclarationRow& row : device_declarations()) {
            SCOPED_TRACE(extension->language() + " " + row.expected);
            EXPECT_EQ(extension->declaration(row.name, *row.type, row.flags, row.flags), row.expected);
        }
        // The structure-name rule and the initializer check are the C++ ones.
        EXPECT_EQ(message_of([&] { extension->declaration("v", *structure("S; int y"), false, false); }),
                  "Invalid structure name: S; int y");
        // Written out as it stands, this initializer would end the declaration and add a call
        // after it. The first flag alone is enough to have the text checked and refused.
        const auto bad =
            std::make_shared<types::Scalar>(StorageType::CPU_Stack(), 0, "0; x()", PrimitiveType::Int32);
        EXPECT_THROW(extension->declaration("v", *bad, true, false), InvalidKRELException);
    }
}

TEST_F(DeviceExtensionTest, CastsSubsetsExpressionsAndTaskletsAreTheCppTexts) {
    // Both passes of the loop add their nodes to this one block, and nothing is removed between
    // them; the expected texts must not depend on what the block already holds.
    auto& block = builder_.add_block(builder_.subject().root());
    const auto f32 = scalar(PrimitiveType::Float);
    for (DeviceLanguageExtension* extension : both()) {
        SCOPED_TRACE(extension->language());
        EXPECT_EQ(extension->type_cast("a", *pointer(f32)), "reinterpret_cast<float *>(a)");
        // The first index steps along the pointer and the second picks the member, so it has to be
        // a number: 0 becomes `.member_0`, whereas the symbol k in the next check names no member
        // and is refused.
        EXPECT_EQ(extension->subset(*pointer(structure("S")), {symbol("i"), integer(0)}), "[i].member_0");
        EXPECT_EQ(message_of([&] { extension->subset(*structure("S"), {symbol("k")}); }),
                  "Structure S indexed by a non-constant member index: k");
        // Externals without the prefix the extension was built with.
        EXPECT_EQ(extension->access_node(builder_.add_access(block, "ext")), "(&ext)");
        EXPECT_EQ(extension->access_node(builder_.add_constant(block, "__tavio_nullptr", types::Pointer())),
                  "nullptr");
        EXPECT_EQ(
            extension->access_node(builder_.add_constant(block, "3.5", types::Scalar(PrimitiveType::Double))),
            "3.5");
        EXPECT_THROW(extension->access_node(
                         builder_.add_constant(block, "1; x()", types::Scalar(PrimitiveType::Int32))),
                     InvalidKRELException);
        // These expressions use only a to d and no external, so the differing prefixes of the
        // extensions cannot show and the texts must be identical.
        for (const auto& row : evaluated_rows()) {
            EXPECT_EQ(extension->expression(row.expression), cpp_.expression(row.expression));
        }
        // The same external read as a symbol: here the prefix does appear, and the address is
        // turned into an integer so that it can take part in arithmetic.
        EXPECT_EQ(extension->expression(symbol("ext")), "(reinterpret_cast<uintptr_t>(&__ext_ext))");
        for (int code = 0; code <= static_cast<int>(data_flow::TaskletCode::int_abs); ++code) {
            const auto tasklet_code = static_cast<data_flow::TaskletCode>(code);
            // Starts with three names and is cut to the arity, so a tasklet with one operand keeps
            // `_in1`. An arity above three would make resize append empty names.
            std::vector<std::string> inputs = {"_in1", "_in2", "_in3"};
            inputs.resize(data_flow::arity(tasklet_code));
            auto& tasklet = builder_.add_tasklet(block, tasklet_code, "_out", inputs);
            // One tasklet object is printed by both extensions, so a difference can come only from
            // the extension. The code is streamed because the loop has no other trace of it.
            EXPECT_EQ(extension->tasklet(tasklet), cpp_.tasklet(tasklet)) << code;
        }
        // The builder takes this code without complaint; the refusal comes from the extension when
        // the text is made.
        auto& beyond =
            builder_.add_tasklet(block, static_cast<data_flow::TaskletCode>(52), "_out", {"_in1", "_in2"});
        EXPECT_EQ(message_of([&] { extension->tasklet(beyond); }), "Invalid tasklet code");
    }
}

// One device source from an extension: file-scope constants, then a kernel with every other declaration
// and a zero of each type (none of them read, as the kernel dispatchers mark theirs), each tasklet over
// operands of a type it applies to and the expressions.
class DeviceSource {
public:
    // Keeps a reference, so the extension must outlive this object. It should be built over the
    // function of the builder later given to `text`, since that builder receives the tasklets
    // being printed.
    explicit DeviceSource(DeviceLanguageExtension& extension) : extension_(extension) {}

    // `unsupported`: types whose zeros the device compiler rejects in device code.
    std::string text(builder::StructuredKRELBuilder& builder, const std::vector<PrimitiveType>& unsupported) {
        // Two streams, because the rows mix both scopes and functions cannot be defined inside the
        // kernel. The kernel's body is collected apart and appended once the file-scope part is
        // complete.
        std::ostringstream file;
        std::ostringstream kernel;
        // Comes first, since the row "st" declares an S. Its single float member repeats by hand
        // the structure that the fixture adds to the builder; change both together.
        file << "struct S { float member_0; };\n";
        for (const DeviceDeclarationRow& row : device_declarations()) {
            const std::string text = extension_.declaration(row.name, *row.type, row.flags, row.flags);
            if (row.file_scope) {
                file << text << ";\n";
            } else {
                kernel << "    [[maybe_unused]] " << text << ";\n";
            }
        }
        int index = 0;
        for (const PrimitiveRow& row : primitive_rows(Language::Device)) {
            if (row.zero == nullptr ||
                std::find(unsupported.begin(), unsupported.end(), row.type) != unsupported.end()) {
                continue;
            }
            // The index advances only for types that are written, so the names run zero_0, zero_1
            // and on without gaps, whatever is left out.
            const std::string name = "zero_" + std::to_string(index++);
            // With both flags off the declaration carries no initializer of its own, which leaves
            // room for the zero after the equals sign.
            kernel << "    [[maybe_unused]] " << extension_.declaration(name, *scalar(row.type), false, false)
                   << " = " << extension_.zero(row.type) << ";\n";
        }
        // This changes the caller's function: a further call of `text` adds another block with a
        // full set of tasklets.
        auto& block = builder.add_block(builder.subject().root());
        for (int code = 0; code <= static_cast<int>(data_flow::TaskletCode::int_abs); ++code) {
            const auto tasklet_code = static_cast<data_flow::TaskletCode>(code);
            std::vector<std::string> inputs = {"_in1", "_in2", "_in3"};
            inputs.resize(data_flow::arity(tasklet_code));
            auto& tasklet = builder.add_tasklet(block, tasklet_code, "_out", inputs);
            // Relies on the order of the enumeration: floating-point codes up to fp_uno first,
            // with the comparisons from fp_oeq on, then the integer codes. fp_oeq itself gives
            // `bool` over `float` operands, int_abs gives `long long` over `long long`. A code
            // inserted elsewhere would be compiled with the wrong operand type.
            const bool floating = tasklet_code <= data_flow::TaskletCode::fp_uno;
            const char* type = floating ? "float" : "long long";
            file << "__device__ "
                 << (floating && tasklet_code >= data_flow::TaskletCode::fp_oeq ? "bool" : type)
                 << " tasklet_" << code << "(" << type << " _in1, " << type << " _in2, " << type
                 << " _in3) {\n"
                 << "    (void) _in2; (void) _in3;\n    return " << extension_.tasklet(tasklet) << ";\n}\n";
        }
        int expression = 0;
        // The parameters bear the names of the fixture's scalars because the printed texts refer
        // to them directly. Comparisons and logical rows are converted to `long long` by the
        // return.
        for (const auto& row : evaluated_rows()) {
            file << "__device__ long long expression_" << expression++
                 << "(long long a, long long b, long long c, long long d) {\n    (void) a; (void) b; (void) "
                    "c; (void) d;\n"
                 << "    return " << extension_.expression(row.expression) << ";\n}\n";
        }
        file << "__global__ void kernel() {\n" << kernel.str() << "}\n";
        return file.str();
    }

private:
    DeviceLanguageExtension& extension_;
};

TEST_F(DeviceExtensionTest, DeviceCompileACudaSourceOfEverySpellingPassesNvcc) {
    KREL_REQUIRE_GENERATED_CODE();
    // The extension's half and bfloat spellings (__fp16, __bf16) are clang's: nvcc stops on them in device
    // code ("unsupported float variant"), and it has no 128-bit floating point there either; its long
    // double is a double, which it says in a warning.
    GeneratedCode().device_compile_cuda(
        DeviceSource(cuda_).text(builder_, {PrimitiveType::Half, PrimitiveType::BFloat, PrimitiveType::FP128,
                                            PrimitiveType::PPC_FP128, PrimitiveType::X86_FP80}));
}

// The include is put in front here because `text` writes none: hipcc takes `__device__`,
// `__global__` and the other qualifiers from this header, while nvcc knows them without one.
TEST_F(DeviceExtensionTest, DeviceCompileAHipSourceOfEverySpellingPassesHipcc) {
    KREL_REQUIRE_GENERATED_CODE();
    // Debian's hipcc (clang 15) has no __bf16 on AMD devices.
    GeneratedCode().device_compile_hip("#include <hip/hip_runtime.h>\n" +
                                       DeviceSource(hip_).text(builder_, {PrimitiveType::BFloat}));
}

}  // namespace
}  // namespace krel::codegen
