// The lowering of a convolution without compiling it: the order of the group body (allocation, patch
// fill, the two views, the GEMM, the bias, the release), the numbers of the Part's examples (patch size,
// m, n, k and leading dimensions, view offsets, input and bias indices, the padding guard), one "_k" and
// one "_o" map per spatial axis, each index its own container; the refusals, which leave the IR's JSON
// byte-identical (a crowded block, BFloat and integer elements, an unconnected bias, a strided W, an
// offset Y); and a Half convolution, whose GEMM the CBLAS dispatcher refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "blas_fixture.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/ir/structured/if_else.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/symbolic/size_of_type_function.h"
#include "krel/text/pretty_printer.h"
#include "tensor_conv_fixture.h"

namespace krel::math::tensor::tensor_testing::conv {
namespace {

using blas::testing::failure_of;
using krel::testing::tensor_view;

// Expands the convolution in place through the block that holds it: the node's parent is the
// dataflow graph and the graph's parent is the block. The result is true after a lowering and
// nullopt after a refusal. After true, a sequence stands where the block stood, so the tests go on
// through lowered_at rather than through the node.
std::optional<bool> expand_node(ConvFunction& f, ConvNode& node) {
    auto* block = dynamic_cast<scf::Block*>(node.get_parent().get_parent());
    return passes::expansion::expand_single_math_node(f.builder, *block, node);
}

// The body of the "_g" map that the k-th expansion left, and the two maps around it.
struct Lowered {
    // Borrowed pointers into the function's IR, valid as long as the ConvFunction and the lowered
    // maps exist.
    scf::Map* batch = nullptr;
    scf::Map* group = nullptr;
    scf::Sequence* body = nullptr;
};

// The index k is the same before and after an expansion, since one block gives way to one
// sequence. Expanding convolution 0 therefore leaves convolution 1 at index 1. A position that
// still holds a block fails the reference cast with std::bad_cast.
Lowered lowered_at(ConvFunction& f, std::size_t k) {
    auto& sequence = dynamic_cast<scf::Sequence&>(f.root().at(k));
    EXPECT_EQ(sequence.size(), 1u);
    Lowered lowered;
    lowered.batch = dynamic_cast<scf::Map*>(&sequence.at(0));
    lowered.group = dynamic_cast<scf::Map*>(&lowered.batch->root().at(0));
    lowered.body = &lowered.group->root();
    return lowered;
}

scf::Block& block_at(scf::Sequence& sequence, std::size_t k) {
    return dynamic_cast<scf::Block&>(sequence.at(k));
}

// Returns the first library node of the requested type. A block without one throws instead of
// giving null, so callers can use the reference at once, and EXPECT_NO_THROW around a call is by
// itself a test that the node is there.
template <class Node> const Node& library_node_in(const scf::Block& block) {
    for (const data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
        if (const auto* found = dynamic_cast<const Node*>(node)) {
            return *found;
        }
    }
    throw std::logic_error("no such library node in the block");
}

// Finds an edge by the connector at its destination: an input name such as "_in" on a computing
// node, "void" where a value is written to an access node, "ref" where a view is set. The first
// match wins, so the name has to be unique in the block for the answer to be definite.
const data_flow::Memlet& memlet_into(const scf::Block& block, const std::string& connector) {
    for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
        if (memlet.dst_conn() == connector) {
            return memlet;
        }
    }
    throw std::logic_error("no memlet into " + connector);
}

// The maps from the sequence's first child down to the first child that is no map.
std::vector<scf::Map*> map_chain(scf::Sequence& sequence, scf::ControlFlowNode*& below) {
    std::vector<scf::Map*> maps;
    // The walk starts at child 0 of the given sequence, which must not be empty. In a group body
    // child 0 is the allocation, so callers pass the root of the fill or bias map and put that
    // outer map in front of the result themselves.
    below = &sequence.at(0);
    while (auto* map = dynamic_cast<scf::Map*>(below)) {
        maps.push_back(map);
        // One child per map means a perfect nest: nothing runs between two loop levels. On return,
        // below is the innermost content, such as the guard of the fill or the block of the bias.
        EXPECT_EQ(map->root().size(), 1u);
        EXPECT_EQ(map->schedule_type().value(), "SEQUENTIAL");
        below = &map->root().at(0);
    }
    return maps;
}

// Joins the induction variables and their bounds into one line. The text after '<' keeps its
// leading blank, so "_c0 < 3" becomes "_c0< 3", which is why the expected strings have no space
// before the sign.
std::string indices_of(const std::vector<scf::Map*>& maps) {
    std::string text;
    for (const scf::Map* map : maps) {
        text += (text.empty() ? "" : " ") + map->indvar()->__str__() + "<" +
                map->condition()->__str__().substr(map->condition()->__str__().find('<') + 1);
    }
    return text;
}

// The function's JSON text: equal texts before and after mean an unchanged IR.
std::string document(ConvFunction& f) {
    // Registered here on each call, so the text does not depend on which test ran first.
    serializer::register_default_serializers();
    return serializer::JSONSerializer().serialize(f.function(), nullptr, nullptr).dump();
}

// Walks the seven children of the group body in order. The positions are part of what is tested,
// because each step uses what an earlier one left: the fill needs the allocation, the product
// needs the patches and both views, the bias needs the product, and the release comes after the
// last use of the patches.
TEST(ConvExpansion, TheExampleBecomesOneGroupBodyInTheOrderThatBufferReuseReliesOn) {
    ConvFunction f;
    f.add(example_2d(/*bias=*/true));
    ConvNode& node = dynamic_cast<ConvNode&>(**block_at(f.root(), 0).dataflow().library_nodes().begin());
    ASSERT_EQ(expand_node(f, node), std::optional<bool>(true));
    const Lowered lowered = lowered_at(f, 0);
    EXPECT_EQ(lowered.batch->indvar()->__str__(), "_n0");
    EXPECT_EQ(lowered.group->indvar()->__str__(), "_g0");
    EXPECT_EQ(lowered.batch->condition()->__str__(), "_n0 < 1");
    EXPECT_EQ(lowered.group->condition()->__str__(), "_g0 < 1");
    scf::Sequence& body = *lowered.body;
    // Stops the test here on a different count, since the code below indexes children 0 to 6
    // directly.
    ASSERT_EQ(body.size(), 7u);

    // 1. The patches: 3 · 3 · 3 · 5 · 5 elements of the element type.
    const auto& malloc = library_node_in<stdlib::MallocNode>(block_at(body, 0));
    // Compared with a symbolic product, as the element size stays a size_of_type term and is not
    // folded into a byte count.
    EXPECT_EQ(
        malloc.size()->__str__(),
        symbolic::mul(symbolic::integer(675), symbolic::size_of_type(types::Scalar(PrimitiveType::Float)))
            ->__str__());
    EXPECT_EQ(f.function().type("_patches0").print(),
              types::Pointer(types::Scalar(PrimitiveType::Float)).print());

    // 2. The fill: _c over the group's channels, _k over the kernel, _o over the output, then the guard.
    scf::ControlFlowNode* below = nullptr;
    auto& fill = dynamic_cast<scf::Map&>(body.at(1));
    std::vector<scf::Map*> maps{&fill};
    for (scf::Map* inner : map_chain(fill.root(), below)) {
        maps.push_back(inner);
    }
    // The nest order equals the index order of the patch array. Row-major, its first three axes
    // make 3 · 3 · 3 = 27 rows and its last two make 5 · 5 = 25 columns, which is the shape the
    // product needs for B.
    EXPECT_EQ(indices_of(maps), "_c0< 3 _k0< 3 _k1< 3 _o0< 5 _o1< 5");
    auto* guard = dynamic_cast<scf::IfElse*>(below);
    ASSERT_NE(guard, nullptr);
    ASSERT_EQ(guard->size(), 2u);
    auto& copy = block_at(guard->at(0).first, 0);
    auto& pad = block_at(guard->at(1).first, 0);
    // Each spatial index is output plus kernel offset minus the leading pad of 1. It runs from -1
    // at o = 0, k = 0 to 5 at o = 4, k = 2, while the input has indices 0 to 4, so both ends need
    // the guard.
    EXPECT_EQ(subset_text(memlet_into(copy, "_in")), "_n0, _c0 + 3*_g0, -1 + _k0 + _o0, -1 + _k1 + _o1");
    EXPECT_EQ(subset_text(memlet_into(copy, "void")), "_c0, _k0, _k1, _o0, _o1");
    // The padding case writes the same element as the copy would. Malloc'd memory starts with
    // unspecified contents, so a skipped element would feed garbage to the product instead of
    // zero.
    EXPECT_EQ(subset_text(memlet_into(pad, "void")), "_c0, _k0, _k1, _o0, _o1");
    EXPECT_EQ(subset_text(memlet_into(pad, "_in")), "");
    EXPECT_EQ(dynamic_cast<const data_flow::ConstantNode&>(memlet_into(pad, "_in").src()).data(), "0.0");
    // At o = 0, k = 0 the window starts in the padding: only the outside case holds.
    const symbolic::ExpressionMap corner{{symbolic::symbol("_o0"), symbolic::zero()},
                                         {symbolic::symbol("_k0"), symbolic::zero()},
                                         {symbolic::symbol("_o1"), symbolic::integer(2)},
                                         {symbolic::symbol("_k1"), symbolic::integer(1)}};
    // The first axis gives -1 + 0 + 0 = -1 and the second -1 + 1 + 2 = 2, so one axis is outside
    // and the other inside. This tells a guard that pads when either axis is outside from one that
    // would wait for both. With these four symbols replaced the conditions fold to constants.
    EXPECT_TRUE(symbolic::is_false(symbolic::subs(guard->at(0).second, corner)));
    EXPECT_TRUE(symbolic::is_true(symbolic::subs(guard->at(1).second, corner)));

    // 3.-5. The views of the group's weights and output block, and the product that overwrites the block.
    const symbolic::ExpressionMap first{{symbolic::symbol("_n0"), symbolic::zero()},
                                        {symbolic::symbol("_g0"), symbolic::zero()}};
    const data_flow::Memlet& weights = memlet_into(block_at(body, 2), "ref");
    const data_flow::Memlet& output = memlet_into(block_at(body, 3), "ref");
    // The first image and group start at element 0 of both arrays; the test with two groups covers
    // offsets other than zero.
    EXPECT_EQ(symbolic::substitute(weights.subset(), first)[0]->__str__(), "0");
    EXPECT_EQ(symbolic::substitute(output.subset(), first)[0]->__str__(), "0");
    EXPECT_EQ(end_text(weights.src(), ""), "W");
    EXPECT_EQ(end_text(weights.dst(), ""), "_ref_W0");
    EXPECT_EQ(end_text(output.dst(), ""), "_ref_Y0");
    const auto& gemm = library_node_in<blas::GEMMNode>(block_at(body, 4));
    // m = 8 output channels, n = 25 output positions, k = 3 channels · 9 kernel elements = 27. A
    // is 8 x 27, B is 27 x 25 and C is 8 x 25, so the row-major leading dimensions are their
    // column counts 27, 25 and 25.
    EXPECT_EQ(gemm.toStr(), "GEMM(s, RowM, NN, 8, 25, 27, 27, 25, 25)");
    EXPECT_EQ(gemm.implementation_type().value(), "BLAS");
    std::vector<std::string> product;
    for (const data_flow::Memlet& memlet : block_at(body, 4).dataflow().edges()) {
        product.push_back(end_text(memlet.src(), "") + " -> " + memlet.dst_conn() + " [" +
                          subset_text(memlet) + "] : " + memlet.base_type().print());
    }
    // With beta 0 the product ignores what Y held before, so Y needs no clearing, and a bias added
    // earlier would be lost. The edges are sorted on both sides because their order in the graph
    // carries no meaning.
    EXPECT_EQ(
        sorted(product),
        sorted({"'0.0' -> __beta [] : Scalar(Float)", "'1.0' -> __alpha [] : Scalar(Float)",
                "_patches0 -> __B [] : Pointer(Scalar(Float))", "_ref_W0 -> __A [] : Pointer(Scalar(Float))",
                "_ref_Y0 -> __C [] : Pointer(Scalar(Float))"}));

    // 6. The bias after the product, at channel cout_g · g + l; 7. the release last.
    auto& bias_map = dynamic_cast<scf::Map&>(body.at(5));
    std::vector<scf::Map*> bias_maps{&bias_map};
    for (scf::Map* inner : map_chain(bias_map.root(), below)) {
        bias_maps.push_back(inner);
    }
    // The bias nest counts the output positions with _o2 and _o3, new containers beside the _o0
    // and _o1 of the fill.
    EXPECT_EQ(indices_of(bias_maps), "_l0< 8 _o2< 5 _o3< 5");
    auto& add = *dynamic_cast<scf::Block*>(below);
    EXPECT_EQ(subset_text(memlet_into(add, "_in2")), "8*_g0 + _l0");
    EXPECT_EQ(subset_text(memlet_into(add, "_in1")), "_n0, 8*_g0 + _l0, _o2, _o3");
    EXPECT_NO_THROW((void)library_node_in<stdlib::FreeNode>(block_at(body, 6)));
    // The empty subset hands over the pointer itself rather than an element it points to.
    EXPECT_EQ(subset_text(memlet_into(block_at(body, 6), "_ptr")), "");
    f.function().validate();
}

TEST(ConvExpansion, GroupsOffsetTheChannelsTheWeightsAndTheOutputBlock) {
    ConvFunction f;
    // Four input channels in two groups give 2 per group, and six output channels give 3 per
    // group. Without pads, a 3-wide kernel over 5 elements leaves 5 - 3 + 1 = 3 positions per
    // axis, 9 in all.
    f.add({{"2", "4", "5", "5"}, {"3", "3"}, {"1", "1"}, {"0", "0", "0", "0"}, {"1", "1"}, "6", "2", true});
    ConvNode& node = dynamic_cast<ConvNode&>(**block_at(f.root(), 0).dataflow().library_nodes().begin());
    ASSERT_EQ(expand_node(f, node), std::optional<bool>(true));
    const Lowered lowered = lowered_at(f, 0);
    EXPECT_EQ(lowered.batch->condition()->__str__(), "_n0 < 2");
    EXPECT_EQ(lowered.group->condition()->__str__(), "_g0 < 2");
    scf::Sequence& body = *lowered.body;
    scf::ControlFlowNode* below = nullptr;
    auto& fill = dynamic_cast<scf::Map&>(body.at(1));
    EXPECT_EQ(fill.condition()->__str__(), "_c0 < 2");
    map_chain(fill.root(), below);
    auto* guard = dynamic_cast<scf::IfElse*>(below);
    ASSERT_NE(guard, nullptr);
    const std::vector<symbolic::Expression> input =
        memlet_into(block_at(guard->at(0).first, 0), "_in").subset();
    const symbolic::ExpressionMap second_group{{symbolic::symbol("_g0"), symbolic::one()},
                                               {symbolic::symbol("_c0"), symbolic::zero()}};
    // The channel index alone is evaluated: group 1, local channel 0 is channel 0 + 2 · 1 = 2 of
    // X.
    EXPECT_EQ(symbolic::substitute({input[1]}, second_group)[0]->__str__(), "2");
    const symbolic::ExpressionMap at{{symbolic::symbol("_n0"), symbolic::one()},
                                     {symbolic::symbol("_g0"), symbolic::one()}};
    // W [6, 2, 3, 3]: group 1 starts at 1 · 3 · 2 · 9; Y [2, 6, 3, 3]: image 1, channel 3.
    EXPECT_EQ(symbolic::substitute(memlet_into(block_at(body, 2), "ref").subset(), at)[0]->__str__(), "54");
    // Image 1 skips 6 channels and group 1 skips 3 more, each of 9 elements, so the block starts
    // at 81.
    EXPECT_EQ(symbolic::substitute(memlet_into(block_at(body, 3), "ref").subset(), at)[0]->__str__(),
              std::to_string((1 * 6 + 3) * 9));
    // Here k = 2 · 9 = 18, built from the channels of one group and not from all four; m = 3 and n
    // = 9 follow the group's output block.
    EXPECT_EQ(library_node_in<blas::GEMMNode>(block_at(body, 4)).toStr(),
              "GEMM(s, RowM, NN, 3, 9, 18, 18, 9, 9)");
    auto& bias_map = dynamic_cast<scf::Map&>(body.at(5));
    EXPECT_EQ(bias_map.condition()->__str__(), "_l0 < 3");
    map_chain(bias_map.root(), below);
    const data_flow::Memlet& bias = memlet_into(*dynamic_cast<scf::Block*>(below), "_in2");
    // Symbolic equality accepts either order of the two terms, unlike the text comparisons
    // elsewhere.
    EXPECT_TRUE(symbolic::eq(bias.subset()[0],
                             symbolic::add(symbolic::mul(symbolic::integer(3), symbolic::symbol("_g0")),
                                           symbolic::symbol("_l0"))));
}

TEST(ConvExpansion, EverySpatialAxisHasItsOwnKernelAndOutputMapsAndEachIndexItsOwnContainer) {
    ConvFunction f;
    // Output length (9 + 1 - 3) / 2 + 1 = 4, with the division rounded down.
    f.add({{"1", "2", "9"}, {"3"}, {"2"}, {"1", "0"}, {"1"}, "2", "1", true});
    f.add({{"1", "2", "4", "5", "6"},
           {"2", "3", "2"},
           {"1", "1", "2"},
           {"0", "1", "0", "1", "0", "1"},
           {"1", "1", "1"},
           "2",
           "1",
           true});
    // Both expansions happen in one function, so the second has to find names the first has not
    // taken.
    for (std::size_t k = 0; k < 2; ++k) {
        ConvNode& node = dynamic_cast<ConvNode&>(**block_at(f.root(), k).dataflow().library_nodes().begin());
        ASSERT_EQ(expand_node(f, node), std::optional<bool>(true));
    }
    // Gives the fill nest and the bias nest of convolution k as one line. Position 5 is the bias
    // because both geometries have one.
    const auto chains = [&](std::size_t k) {
        scf::Sequence& body = *lowered_at(f, k).body;
        scf::ControlFlowNode* below = nullptr;
        auto& fill = dynamic_cast<scf::Map&>(body.at(1));
        std::vector<scf::Map*> maps{&fill};
        for (scf::Map* inner : map_chain(fill.root(), below)) {
            maps.push_back(inner);
        }
        auto& bias_map = dynamic_cast<scf::Map&>(body.at(5));
        std::vector<scf::Map*> bias{&bias_map};
        for (scf::Map* inner : map_chain(bias_map.root(), below)) {
            bias.push_back(inner);
        }
        return indices_of(maps) + " | " + indices_of(bias);
    };
    EXPECT_EQ(chains(0), "_c0< 2 _k0< 3 _o0< 4 | _l0< 2 _o1< 4");
    // Each axis has one padded element in all, so the outputs are 4 + 1 - 2 + 1 = 4, 5 + 1 - 3 + 1
    // = 4 and (6 + 1 - 2) / 2 + 1 = 3. Numbering goes on per prefix: the first convolution used
    // _k0, _o0 and _o1, so this one starts at _k1 and _o2.
    EXPECT_EQ(chains(1), "_c1< 2 _k1< 2 _k2< 3 _k3< 2 _o2< 4 _o3< 4 _o4< 3 | _l1< 2 _o5< 4 _o6< 4 _o7< 3");
    EXPECT_EQ(lowered_at(f, 1).batch->indvar()->__str__(), "_n1");
    EXPECT_TRUE(f.function().exists("_patches1"));
    EXPECT_TRUE(f.function().exists("_ref_Y1"));
    f.function().validate();
}

TEST(ConvExpansion, RefusalsLeaveTheProgramAsItWas) {
    using Types = std::map<std::string, std::shared_ptr<const types::IType>>;
    // One refusal: types_of replaces the type of an operand by name, left_out names operands that
    // get no edge, and crowded adds an access node that the block should not have.
    struct Case {
        std::string name;
        PrimitiveType type;
        ConvGeometry geometry;
        Types types_of;
        std::vector<std::string> left_out;
        bool crowded;
        std::string message;  // empty: refused through the context
    };
    const ConvGeometry g = example_2d(/*bias=*/true);
    // The cases are of two kinds. Those with an empty message are declined quietly with nullopt;
    // the others throw about an operand's layout or shape. The strided W is packed without gaps
    // but in column-major order, and the offset Y is row-major but starts at element 16, so each
    // breaks one half of the layout rule.
    const std::vector<Case> cases{
        {"a second access node in the block", PrimitiveType::Float, g, {}, {}, true, ""},
        {"BFloat elements", PrimitiveType::BFloat, g, {}, {}, false, ""},
        {"integer elements", PrimitiveType::Int32, g, {}, {}, false, ""},
        {"an unconnected bias", PrimitiveType::Float, g, {}, {"B"}, false, ""},
        {"a strided W",
         PrimitiveType::Float,
         g,
         {{"W", tensor_view(PrimitiveType::Float, {8, 3, 3, 3}, {1, 8, 24, 72})}},
         {},
         false,
         "ConvNode W must be a dense row-major tensor at offset 0, not {shape=[8, 3, 3, 3], strides=[1, 8, "
         "24, 72]}"},
        {"an offset Y",
         PrimitiveType::Float,
         g,
         {{"Y", tensor_view(PrimitiveType::Float, {1, 8, 5, 5}, {}, 16)}},
         {},
         false,
         "ConvNode Y must be a dense row-major tensor at offset 0, not {shape=[1, 8, 5, 5], strides=[200, "
         "25, 5, 1], "
         "off=16}"},
        {"a W of another shape",
         PrimitiveType::Float,
         g,
         {{"W", tensor_view(PrimitiveType::Float, {8, 3, 3, 2})}},
         {},
         false,
         "W tensor shape must match shape: Given: 2 Expected shape: 3"},
    };
    for (const Case& c : cases) {
        ConvFunction f(c.type);
        ConvNode& node = f.add(c.geometry, c.types_of, c.left_out);
        if (c.crowded) {
            f.builder.add_access(block_at(f.root(), 0), "X2");
        }
        // Taken after the extra access node is added, so the later comparison sees changes made by
        // the expansion alone.
        const std::string before = document(f);
        std::string message;
        std::optional<bool> result;
        message = failure_of([&] { result = expand_node(f, node); });
        if (c.message.empty()) {
            // The result is also nullopt when the call throws, as it is then never assigned. The
            // empty message is what shows that this was a quiet refusal.
            EXPECT_EQ(message, "") << c.name;
            EXPECT_EQ(result, std::nullopt) << c.name;
        } else {
            EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        }
        // Holds for the throwing cases too: the operand checks must come before the first change
        // to the IR, or an exception would leave it half lowered.
        EXPECT_EQ(document(f), before) << c.name;
    }
}

// The expansion accepts Half and succeeds; the refusal comes later, when code is generated for the
// GEMM.
TEST(ConvExpansion, AHalfConvolutionGetsAGEMMOfPrecisionHWhichCBLASCannotCall) {
    ConvFunction f(PrimitiveType::Half);
    ConvNode& node = f.add(example_2d());
    ASSERT_EQ(expand_node(f, node), std::optional<bool>(true));
    // The bias step comes after the product, so the GEMM is at position 4 whether or not there is
    // a bias.
    const auto& gemm = library_node_in<blas::GEMMNode>(block_at(*lowered_at(f, 0).body, 4));
    EXPECT_EQ(gemm.precision(), blas::BLAS_Precision::h);
    codegen::register_default_dispatchers();
    codegen::CPPLanguageExtension language(f.function(), "");
    // Looked up by the node's code together with its implementation type, so the dispatcher tested
    // is the one for the implementation that the expansion chose.
    const auto factory = codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
        codegen::library_node_key(gemm.code().value(), gemm.implementation_type().value()));
    // An empty std::function would throw std::bad_function_call when called below, hiding the real
    // cause.
    ASSERT_TRUE(factory);
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    codegen::CodeSnippetFactory snippets(nullptr);
    auto dispatcher = factory(language, f.function(), gemm.get_parent(), gemm);
    // Matches part of the message, so text around it may change, but the precision and the reason
    // must stay in it. If dispatch did not throw, the text would not be found and the test would
    // fail.
    EXPECT_NE(failure_of([&] {
                  dispatcher->dispatch(main, globals, snippets);
              }).find("Invalid BLAS_Precision value: 'h' has no CBLAS routine"),
              std::string::npos);
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::conv
