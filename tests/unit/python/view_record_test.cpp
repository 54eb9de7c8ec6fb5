// What every Python view checks before it reads its element, without an interpreter: records of elements of
// every kind (control-flow nodes, blocks, data-flow nodes, memlets, results of the loop analysis), taken
// before a change (each pipeline, expand, a node removed through the builder, the program destroyed), then
// checked. A kept element is read through its record; a removed one raises the record's message. Under
// the sanitizers a record that let a removed element through would read freed memory here.
#include "krel/python/program_watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/python/module_startup.h"
#include "krel/python/py_analysis_manager.h"
#include "krel/python/py_structured_krel.h"
#include "krel/python/py_structured_krel_builder.h"

// Named, so that unity batches keep its helpers apart from those of other tests.
namespace krel::python::view_record_test {
namespace {

namespace scf = structured_control_flow;
using types::PrimitiveType;

// Consecutive blocks that block fusion merges, an empty block the clean-ups drop, a map over a for, a
// branch, and a DOT node whose empty implementation type lets expand lower it.
std::unique_ptr<PyStructuredKREL> program() {
    PyStructuredKRELBuilder b("views");
    const types::Scalar int64(PrimitiveType::Int64);
    const types::Pointer doubles{types::Scalar(PrimitiveType::Double)};
    b.add_container("n", int64, true);
    for (const char* name : {"A", "x", "y"}) {
        b.add_container(name, doubles, true);
    }
    b.add_container("i", int64, false);
    b.add_container("j", int64, false);
    b.add_container("r", types::Scalar(PrimitiveType::Double), false);
    b.add_assignment("A(0)", "1.0", DebugInfo());
    b.add_assignment("A(1)", "2.0", DebugInfo());
    b.add_block(DebugInfo());
    b.begin_map("i", "0", "n", "1", nullptr, DebugInfo());
    b.begin_for("j", "0", "n", "1", DebugInfo());
    b.add_assignment("A(i*n + j)", "A(i*n + j) + 1.0", DebugInfo());
    b.end_for();
    b.end_map();
    b.begin_if("n > 2", DebugInfo());
    b.add_assignment("A(2)", "3.0", DebugInfo());
    b.end_if();
    b.add_dot("x", "y", "r", "n", "1", "1", {}, {}, DebugInfo());
    b.add_assignment("A(3)", "r", DebugInfo());
    auto moved = b.move();
    return moved;
}

// Every element of the tree, parents before children.
void collect(const scf::ControlFlowNode& node, std::vector<const Element*>& out) {
    out.push_back(&node);
    if (const auto* sequence = dynamic_cast<const scf::Sequence*>(&node)) {
        for (std::size_t index = 0; index < sequence->size(); ++index) {
            collect(sequence->at(index), out);
        }
    } else if (const auto* if_else = dynamic_cast<const scf::IfElse*>(&node)) {
        for (std::size_t index = 0; index < if_else->size(); ++index) {
            collect(if_else->at(index).first, out);
        }
    } else if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&node)) {
        collect(loop->root(), out);
    } else if (const auto* spin = dynamic_cast<const scf::While*>(&node)) {
        collect(spin->root(), out);
    } else if (const auto* block = dynamic_cast<const scf::Block*>(&node)) {
        for (const auto& data_node : block->dataflow().nodes()) {
            out.push_back(&data_node);
        }
        for (const auto& memlet : block->dataflow().edges()) {
            out.push_back(&memlet);
        }
    }
}

std::vector<const Element*> elements_of(const StructuredKREL& krel) {
    std::vector<const Element*> out;
    collect(krel.root(), out);
    return out;
}

// An element as the test knows it, independent of the record.
using Identity = std::tuple<const Element*, std::uint64_t, ElementType>;

Identity identity(const Element& element) {
    return {&element, element.element_id(), element.element_type()};
}

std::set<Identity> identities(const StructuredKREL& krel) {
    std::set<Identity> all;
    for (const Element* element : elements_of(krel)) {
        all.insert(identity(*element));
    }
    return all;
}

struct Watched {
    ViewRecord record;
    Identity before;
};

// For an empty implementation type on the DOT nodes: expand lowers them.
void lowerable_dots(PyStructuredKREL& held) {
    for (const Element* element : elements_of(held.krel())) {
        if (element->element_type() == ElementType_LibraryNode) {
            const_cast<data_flow::LibraryNode&>(static_cast<const data_flow::LibraryNode&>(*element))
                .implementation_type() = StringEnum("");
        }
    }
}

// Removes the map and its whole subtree through the IR builder of a stage: the frame in which native code
// (a transformation) changes a held program.
void remove_the_map(PyStructuredKREL& held) {
    held.run_stage("remove", [](builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
        scf::Sequence& root = builder.subject().root();
        for (std::size_t index = 0; index < root.size(); ++index) {
            if (root.at(index).element_type() == ElementType_Map) {
                builder.remove_child(root, index);
                return;
            }
        }
        throw std::logic_error("no map at the root");
    });
}

struct Change {
    const char* name;
    std::function<void(std::unique_ptr<PyStructuredKREL>&)> apply;
};

const std::vector<Change>& changes() {
    static const std::vector<Change> all = {
        {"simplify",
         [](auto& held) {
             held->simplify();
         }},
        {"expand",
         [](auto& held) {
             lowerable_dots(*held);
             held->expand();
         }},
        {"schedule",
         [](auto& held) {
             held->schedule("sequential", "", false);
         }},
        {"simplify and schedule",
         [](auto& held) {
             held->simplify();
             held->schedule("openmp", "", false);
         }},
        {"removed through the builder",
         [](auto& held) {
             remove_the_map(*held);
         }},
        {"program destroyed",
         [](auto& held) {
             held.reset();
         }},
    };
    return all;
}

TEST(ViewRecord, KeptElementsReadAndRemovedOnesRaiseAfterEveryChange) {
    // The records of "sequential" and "openmp", whose clean-ups schedule runs.
    fill_plugin_registries();
    for (const Change& change : changes()) {
        SCOPED_TRACE(change.name);
        auto held = program();
        std::vector<Watched> watched;
        for (const Element* element : elements_of(held->krel())) {
            watched.push_back({ViewRecord(held->watch(), *element), identity(*element)});
        }
        // The loop analysis hands out loops like any other view.
        PyAnalysisManager manager(*held);
        for (scf::ControlFlowNode* loop : manager.loop_analysis().loops()) {
            watched.push_back({ViewRecord(held->watch(), *loop), identity(*loop)});
        }
        std::set<std::string> kinds;
        for (const Watched& view : watched) {
            kinds.insert(view_class_name(std::get<2>(view.before)));
        }
        EXPECT_EQ(kinds, (std::set<std::string>{"Sequence", "Block", "Map", "For", "IfElse", "AccessNode",
                                                "ConstantNode", "Tasklet", "LibraryNode", "Memlet"}));

        change.apply(held);
        const std::set<Identity> after = held ? identities(held->krel()) : std::set<Identity>{};
        std::size_t kept = 0;
        std::size_t removed = 0;
        for (const Watched& view : watched) {
            const auto& [address, element_id, kind] = view.before;
            if (after.count(view.before) != 0) {
                ASSERT_TRUE(view.record.is_valid()) << view_class_name(kind) << " #" << element_id;
                EXPECT_EQ(view.record.element().element_id(), element_id);
                EXPECT_EQ(view.record.element().element_type(), kind);
                ++kept;
            } else {
                ASSERT_FALSE(view.record.is_valid()) << view_class_name(kind) << " #" << element_id;
                const std::string message = std::string(view_class_name(kind)) + " #" +
                                            std::to_string(element_id) + " is no longer part of its program";
                try {
                    view.record.element();
                    ADD_FAILURE() << "no error for " << message;
                } catch (const std::runtime_error& error) {
                    EXPECT_EQ(error.what(), message);
                }
                ++removed;
            }
        }
        EXPECT_GT(removed, 0U);
        if (held) {
            EXPECT_GT(kept, 0U);
            // The analysis is computed anew and hands out only elements of the program as it is.
            for (scf::ControlFlowNode* loop : manager.loop_analysis().loops()) {
                EXPECT_EQ(after.count(identity(*loop)), 1U);
            }
        } else {
            EXPECT_EQ(kept, 0U);
            EXPECT_THROW(manager.loop_analysis(), std::runtime_error);
        }
    }
}

TEST(ViewRecord, TheBuilderRemovalTakesTheWholeSubtree) {
    auto held = program();
    std::vector<std::pair<ViewRecord, bool>> watched;
    const scf::ControlFlowNode* map = nullptr;
    for (const Element* element : elements_of(held->krel())) {
        if (element->element_type() == ElementType_Map) {
            map = static_cast<const scf::ControlFlowNode*>(element);
        }
        bool inside = false;
        for (const auto* node = dynamic_cast<const scf::ControlFlowNode*>(element); node != nullptr;
             node = node->get_parent()) {
            inside = inside || node == map;
        }
        watched.emplace_back(ViewRecord(held->watch(), *element), inside || map == element);
    }
    ASSERT_NE(map, nullptr);
    remove_the_map(*held);
    std::size_t gone = 0;
    for (const auto& [record, inside] : watched) {
        // Data-flow nodes and memlets have no control-flow parent: those of the map's block go too.
        if (inside) {
            EXPECT_FALSE(record.is_valid());
        }
        gone += record.is_valid() ? 0 : 1;
    }
    // The map, its body, the for, its body, the block, its graph's nodes and memlets.
    EXPECT_GE(gone, 8U);
}

TEST(ViewRecord, AnUnchangedProgramNeedsNoLookupAndAPartNamesItsOwner) {
    auto held = program();
    const scf::Sequence& root = held->krel().root();
    const auto& block = static_cast<const scf::Block&>(root.at(0));
    const ViewRecord plain(held->watch(), block);
    const ViewRecord graph(held->watch(), block, "DataFlowGraph");
    const std::uint64_t revision = held->watch()->revision();
    EXPECT_TRUE(plain.is_valid());
    // Another program's change is none of this one's.
    program()->simplify();
    EXPECT_EQ(held->watch()->revision(), revision);
    held->watch()->note_change();
    EXPECT_EQ(&plain.element(), &block);
    held->simplify();
    if (!graph.is_valid()) {
        EXPECT_EQ(graph.stale_message(), "DataFlowGraph of Block #" + std::to_string(graph.element_id()) +
                                             " is no longer part of its program");
    }
    const ViewRecord untied;
    EXPECT_FALSE(untied.is_valid());
    held.reset();
    EXPECT_FALSE(plain.is_valid());
    EXPECT_FALSE(graph.is_valid());
}

TEST(ViewRecord, ABuilderDestroyedWithoutAMoveClosesItsWatch) {
    auto builder = std::make_unique<PyStructuredKRELBuilder>("closed");
    const ViewRecord root(builder->watch(), builder->subject().root());
    const std::shared_ptr<ProgramWatch> watch = builder->watch();
    EXPECT_TRUE(root.is_valid());
    builder.reset();
    EXPECT_FALSE(watch->is_open());
    EXPECT_FALSE(root.is_valid());
    EXPECT_EQ(watch->find(0), nullptr);
}

// A claimed program (a call running on it without the interpreter lock) refuses its views, its builder and
// its analysis manager with the message naming it, and a second claim; after the release all work again.
TEST(ViewRecord, AClaimedProgramRefusesEveryReaderUntilReleased) {
    const auto held = program();
    ProgramWatch& watch = *held->watch();
    const ViewRecord root(held->watch(), held->root());
    PyAnalysisManager manager(*held);
    ASSERT_TRUE(watch.claim(held->name()));
    EXPECT_FALSE(watch.claim(held->name()));
    const std::string message = ProgramWatch::in_use_message("views");
    EXPECT_NE(message.find("StructuredKREL 'views' is in use"), std::string::npos);
    const std::vector<std::pair<const char*, std::function<void()>>> readers = {
        {"view",
         [&] {
             root.is_valid();
         }},
        {"accessor",
         [&] {
             held->unclaimed();
         }},
        {"builder",
         [&] {
             PyStructuredKRELBuilder builder(*held);
         }},
        {"analysis manager",
         [&] {
             manager.loop_analysis();
         }},
        {"new analysis manager",
         [&] {
             PyAnalysisManager other(*held);
         }},
    };
    for (const auto& [what, read] : readers) {
        try {
            read();
            ADD_FAILURE() << what << " was let through while the program is claimed";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), message) << what;
        }
    }
    watch.release_claim();
    EXPECT_TRUE(root.is_valid());
    EXPECT_NO_THROW(manager.loop_analysis());
    EXPECT_TRUE(watch.claim(held->name()));
    watch.release_claim();
}

}  // namespace
}  // namespace krel::python::view_record_test
