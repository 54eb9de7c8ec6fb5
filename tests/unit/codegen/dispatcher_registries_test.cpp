// The registries are process-wide: this folder registers only classes and keys of its own, so that it
// never meets the default registrations that other tests of the folder make.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>

#include "krel/analysis/analysis_manager.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"

namespace krel::codegen {
namespace {

using structured_control_flow::ControlFlowNode;
using structured_control_flow::Sequence;

// Control-flow classes that nothing else registers.
class RegisteredNode : public Sequence {
public:
    // No parent and no children are needed: the registry looks at the class of a node, and
    // TaggedDispatcher does not read the node it is given.
    RegisteredNode() : Sequence(1, DebugInfo(), nullptr) {}
};
class DerivedNode final : public RegisteredNode {};
// Must stay without a usable factory. One test expects the lookup to give nothing, another
// registers an empty factory for it; both cases convert to false, so the tests can run in either
// order.
class NeverRegisteredNode final : public Sequence {
public:
    NeverRegisteredNode() : Sequence(2, DebugInfo(), nullptr) {}
};

// Prints which factory made it.
class TaggedDispatcher final : public NodeDispatcher {
public:
    TaggedDispatcher(LanguageExtension& language, StructuredKREL& function,
                     analysis::AnalysisManager& manager, ControlFlowNode& node,
                     InstrumentationPlan& instrumentation, ArgCapturePlan& capture, std::string tag)
        : NodeDispatcher(language, function, manager, node, instrumentation, capture), tag_(std::move(tag)) {}
    // Writes to the main printer alone, so the tag is all that a test has to compare.
    void dispatch_node(PrettyPrinter& main, PrettyPrinter&, CodeSnippetFactory&) override { main << tag_; }

private:
    std::string tag_;
};

// A template because the registries pass on different node types: ControlFlowNode, Map or Reduce.
// The tag is captured by value, since the factory stays in a process-wide registry long after the
// argument is gone. The return type is spelled out so that the pointer to TaggedDispatcher
// converts to the base pointer.
template <class Node> auto tagged_factory(std::string tag) {
    return [tag](LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
                 Node& node, InstrumentationPlan& instrumentation,
                 ArgCapturePlan& capture) -> std::unique_ptr<NodeDispatcher> {
        return std::make_unique<TaggedDispatcher>(language, function, manager, node, instrumentation, capture,
                                                  tag);
    };
}

// The function, plans and printers are new for each test, but the registrations are not: they stay
// for the rest of the process, so a test that needs a clean entry needs a class or key of its own.
class Registries : public ::testing::Test {
protected:
    // The factories here only pass the language extension on; none of them touches it.
    LanguageExtension& language() { return *reinterpret_cast<LanguageExtension*>(&language_storage_); }

    // Goes through `dispatch` and not `dispatch_node`, so whatever the base class does around the
    // node is included. With the empty plans of the fixture the result is expected to be the bare
    // tag.
    std::string print(const std::unique_ptr<NodeDispatcher>& dispatcher) {
        PrettyPrinter main(0, false);
        PrettyPrinter globals(0, false);
        dispatcher->dispatch(main, globals, factory_);
        return main.str();
    }

    // Declared before the manager and the plans, which are initialized from it.
    StructuredKREL function_{"f", FunctionType_CPU};
    analysis::AnalysisManager manager_{function_};
    std::unique_ptr<InstrumentationPlan> instrumentation_ = InstrumentationPlan::none(function_);
    std::unique_ptr<ArgCapturePlan> capture_ = ArgCapturePlan::none(function_);
    CodeSnippetFactory factory_{nullptr};
    alignas(std::max_align_t) unsigned char language_storage_[64] = {};
};

TEST_F(Registries, NodeRegistryKeepsTheFirstFactoryOfAClassAndMatchesExactClasses) {
    NodeDispatcherRegistry& registry = NodeDispatcherRegistry::instance();
    EXPECT_EQ(&registry, &NodeDispatcherRegistry::instance());
    // The second registration neither throws nor replaces the first; "first" printed below is the
    // proof.
    registry.register_dispatcher(typeid(RegisteredNode), tagged_factory<ControlFlowNode>("first"));
    registry.register_dispatcher(typeid(RegisteredNode), tagged_factory<ControlFlowNode>("second"));

    RegisteredNode node;
    EXPECT_EQ(print(create_dispatcher(language(), function_, manager_, node, *instrumentation_, *capture_)),
              "first");
    EXPECT_TRUE(static_cast<bool>(registry.get_dispatcher(typeid(RegisteredNode))));
    EXPECT_FALSE(static_cast<bool>(registry.get_dispatcher(typeid(NeverRegisteredNode))));

    // A subclass of a registered class has no entry of its own.
    DerivedNode derived;
    // Written out instead of EXPECT_THROW because the message is checked as well. The name from
    // typeid differs between compilers, so the expected text is built with the same call. It names
    // DerivedNode, which shows that the lookup uses the node's run-time class.
    try {
        create_dispatcher(language(), function_, manager_, derived, *instrumentation_, *capture_);
        ADD_FAILURE() << "a subclass was dispatched through its base";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  std::string("Unsupported control flow node: ") + typeid(DerivedNode).name());
    }
}

TEST_F(Registries, AClassRegisteredWithAnEmptyFactoryIsUnsupported) {
    // An entry exists now but cannot be called. create_dispatcher has to treat it like a missing
    // one and report it with the same kind of exception.
    NodeDispatcherRegistry::instance().register_dispatcher(typeid(NeverRegisteredNode),
                                                           NodeDispatcherFactory());
    NeverRegisteredNode node;
    EXPECT_THROW(create_dispatcher(language(), function_, manager_, node, *instrumentation_, *capture_),
                 std::runtime_error);
}

TEST_F(Registries, MapAndReduceRegistriesMatchScheduleValuesExactly) {
    MapDispatcherRegistry& maps = MapDispatcherRegistry::instance();
    ReduceDispatcherRegistry& reduces = ReduceDispatcherRegistry::instance();
    // Registering a schedule value again must go through quietly here too. The checks below ask
    // only whether a value is present, not which of the two factories is kept.
    maps.register_map_dispatcher("TEST_MAP_SCHEDULE", tagged_factory<structured_control_flow::Map>("map1"));
    maps.register_map_dispatcher("TEST_MAP_SCHEDULE", tagged_factory<structured_control_flow::Map>("map2"));
    reduces.register_reduce_dispatcher("TEST_REDUCE_SCHEDULE",
                                       tagged_factory<structured_control_flow::Reduce>("reduce1"));
    reduces.register_reduce_dispatcher("TEST_REDUCE_SCHEDULE",
                                       tagged_factory<structured_control_flow::Reduce>("reduce2"));

    EXPECT_TRUE(static_cast<bool>(maps.get_map_dispatcher("TEST_MAP_SCHEDULE")));
    // Values are compared with their case, and the two registries share nothing: a value known to
    // one is absent from the other.
    EXPECT_FALSE(static_cast<bool>(maps.get_map_dispatcher("test_map_schedule")));
    EXPECT_FALSE(static_cast<bool>(maps.get_map_dispatcher("TEST_REDUCE_SCHEDULE")));
    EXPECT_TRUE(static_cast<bool>(reduces.get_reduce_dispatcher("TEST_REDUCE_SCHEDULE")));
    EXPECT_FALSE(static_cast<bool>(reduces.get_reduce_dispatcher("TEST_MAP_SCHEDULE")));
}

TEST(LibraryNodeKey, JoinsCodeAndImplementationWithTwoColons) {
    // The colons stay when the implementation is empty, so a key without an implementation is
    // "Alloca::" and not "Alloca"; a lookup by the bare code would miss it.
    EXPECT_EQ(library_node_key("Alloca", ""), "Alloca::");
    EXPECT_EQ(library_node_key("DOT", "BLAS"), "DOT::BLAS");
    // Library-node dispatchers come with their nodes; an absent key gives an empty factory.
    EXPECT_FALSE(static_cast<bool>(
        LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher("TestCode::")));
}

}  // namespace
}  // namespace krel::codegen
