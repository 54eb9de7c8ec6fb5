// The parts of the module import that run without an interpreter: the version check of the entry,
// the registrations of the start-up sequence and the logging exception translator.
#include "krel/python/module_startup.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/compile/tenstorrent_plugin.h"
#include "krel/compile/tenstorrent_target.h"
#include "krel/ir/exceptions.h"
#include "krel/passes/scheduler/loop_scheduler_registry.h"
#include "krel/serializer/library_node_serializer.h"

namespace {

using krel::python::fill_plugin_registries;
using krel::python::interpreter_version_mismatch;
using krel::python::log_uncaught_exception;

// ---- Interpreter version -------------------------------------------------------------------------------

std::string mismatch_text(const std::string& version) {
    // The version is inserted unchanged and followed by a full stop, so an empty version gives a
    // message ending in "incompatible: .".
    return "Python version mismatch: module was compiled for Python 3.11, but the interpreter version is "
           "incompatible: " +
           version + ".";
}

// Accepted versions yield no value, rejected ones the complete message including the version
// string they were given.
TEST(InterpreterVersion, OnlyThreeElevenPasses) {
    struct Case {
        std::string version;
        bool accepted;
    };
    // Comparing the first four characters would not be enough: "3.110.0" also begins with "3.11"
    // and must be refused. "3.11" with nothing after it has to pass, while "3.1" and the empty
    // string are shorter than the wanted prefix and must be refused without reading past their
    // end.
    const std::vector<Case> cases = {
        {"3.11.4 (main, Mar 13 2023, 12:00:00) [GCC 12.2.0]", true},
        {"3.11.9", true},
        {"3.11.0rc1", true},
        {"3.11", true},
        {"3.10.12 (main, Nov 20 2023, 15:14:05) [GCC 11.4.0]", false},
        {"3.12.1", false},
        {"3.110.0", false},
        {"3.1", false},
        {"2.11.4", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const auto mismatch = interpreter_version_mismatch(c.version);
        if (c.accepted) {
            EXPECT_EQ(mismatch, std::nullopt);
        } else {
            // Asserted because the optional is dereferenced on the next line.
            ASSERT_TRUE(mismatch.has_value());
            EXPECT_EQ(*mismatch, mismatch_text(c.version));
        }
    }
}

// ---- Exception translator ------------------------------------------------------------------------------

struct Translation {
    std::string log;
    // Stays null when the translator returns normally, which is how a test tells "nothing passed
    // on" from a rethrown exception.
    std::exception_ptr passed_on;
};

// Runs the translator on a string stream and catches whatever leaves it, so a test can look at the
// written text and the outgoing exception side by side.
Translation translate(const std::exception_ptr& exception) {
    std::ostringstream out;
    Translation result;
    try {
        log_uncaught_exception(exception, out);
    } catch (...) {
        result.passed_on = std::current_exception();
    }
    // Read after the try block, so the text is kept whether the translator returned or threw.
    result.log = out.str();
    return result;
}

// Makes an exception_ptr by really throwing. The type thrown is E as deduced from the argument, so
// pass the concrete exception and not a reference to its base, which would cut it down to the
// base.
template <class E> std::exception_ptr thrown(const E& error) {
    try {
        throw error;
    } catch (...) {
        return std::current_exception();
    }
}

// The system's own exceptions carry a trace, whose frames vary from build to build. Only the fixed
// head, the start of the first frame and the line endings are compared.
TEST(UncaughtExceptionLog, SystemExceptionsLogTheirTraceAndPassOn) {
    const auto exception = thrown(krel::InvalidKRELException("Invalid TargetLevel"));
    const auto translation = translate(exception);

    const std::string head = "Uncaught exception: 'Invalid TargetLevel', trace:\n";
    // Must stop the test on a mismatch: for a log shorter than the head, the substr call that
    // follows would throw std::out_of_range.
    ASSERT_EQ(translation.log.substr(0, head.size()), head);
    // One numbered line per frame, and the record ends with exactly one end of line.
    EXPECT_EQ(translation.log.substr(head.size(), 3), " 0#");
    EXPECT_EQ(translation.log.back(), '\n');
    // Two line ends in a row would mean an empty line inside the record or a second line end after
    // the last frame.
    EXPECT_EQ(translation.log.find("\n\n"), std::string::npos);
    // The very exception goes on to the next translator.
    EXPECT_EQ(translation.passed_on, exception);
}

// For exceptions without a trace the whole record is known and compared in full: the message in
// quotes and one line end, even when the message is empty.
TEST(UncaughtExceptionLog, OtherStandardExceptionsLogWithoutTrace) {
    struct Case {
        const char* name;
        std::exception_ptr exception;
        std::string log;
    };
    // The JSON library's errors derive from std::exception but carry no recorded trace.
    std::exception_ptr json_error;
    // The wording belongs to the JSON library, so it is taken from the caught error and not
    // written into the expected text.
    std::string json_message;
    try {
        // An object that is opened but not closed makes parse throw; the line after it is reached
        // only if the text was accepted.
        const auto document = nlohmann::json::parse("{");
        ADD_FAILURE() << "parsed " << document;
    } catch (const nlohmann::json::exception& error) {
        json_error = std::current_exception();
        json_message = error.what();
    }
    const std::vector<Case> cases = {
        {"runtime_error", thrown(std::runtime_error("abc")), "Uncaught exception: 'abc'\n"},
        {"invalid_argument", thrown(std::invalid_argument("bad")), "Uncaught exception: 'bad'\n"},
        {"empty message", thrown(std::out_of_range("")), "Uncaught exception: ''\n"},
        {"json", json_error, "Uncaught exception: '" + json_message + "'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // json_error is still null if the parse above threw nothing. Stopping here keeps that case
        // from being tested as "no exception".
        ASSERT_TRUE(c.exception);
        const auto translation = translate(c.exception);
        EXPECT_EQ(translation.log, c.log);
        // Two exception_ptr values are equal only if they refer to the same exception object, so a
        // copy with the same message would not pass.
        EXPECT_EQ(translation.passed_on, c.exception);
    }
}

// An int does not derive from std::exception and has no what() to log. The translator must write
// nothing and still let it through.
TEST(UncaughtExceptionLog, NonStandardExceptionsPassUnwritten) {
    const auto exception = thrown(42);
    const auto translation = translate(exception);
    EXPECT_EQ(translation.log, "");
    // std::rethrow_exception requires a non-null pointer, so the test may not go on without one.
    ASSERT_TRUE(translation.passed_on);
    try {
        // Rethrowing is the way to see the type behind an exception_ptr: the int handler confirms
        // type and value, the catch-all reports any other type.
        std::rethrow_exception(translation.passed_on);
    } catch (int value) {
        EXPECT_EQ(value, 42);
    } catch (...) {
        ADD_FAILURE() << "the exception changed its type in the translator";
    }
}

// Since rethrowing a null pointer is undefined, the translator has to recognise null before it
// looks at the type. It then returns normally, which leaves passed_on null.
TEST(UncaughtExceptionLog, NoExceptionIsNoRecord) {
    const auto translation = translate(nullptr);
    EXPECT_EQ(translation.log, "");
    EXPECT_FALSE(translation.passed_on);
}

// Calls the translator directly, without the helper above, because the stream has to be broken
// before the call.
TEST(UncaughtExceptionLog, FailingStreamDoesNotChangeTheException) {
    std::ostringstream out;
    // With badbit set, insertions write nothing, and by default a stream reports this by its state
    // and not by throwing. The original exception must come out all the same.
    out.setstate(std::ios::badbit);
    const auto exception = thrown(std::runtime_error("abc"));
    try {
        log_uncaught_exception(exception, out);
        // Reached only if the call returned normally, which for a non-null exception counts as a
        // failure.
        ADD_FAILURE() << "the translator swallowed the exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "abc");
    }
}

// ---- Registries after start-up ---------------------------------------------------------------------------

// A registry as the start-up sequence leaves it: the keys it must hold, and how to ask for them. A
// registry that gains start-up registrations gets its keys here; a new registry gets a row.
struct StartupRegistry {
    const char* name;
    // List each key once: the test compares this list's length with the registry's size, so a
    // repeated entry would make the counts differ.
    std::vector<std::string> keys;
    // The accessors are type-erased functions, so one loop can check registries whose own
    // interfaces differ.
    std::function<std::size_t()> size;
    std::function<bool(const std::string&)> holds;
    // Registers a factory under the key that the check below can tell from the start-up one.
    std::function<void(const std::string&)> register_intruder;
    // Asks whether the factory now filed under the key is the one from register_intruder, that is,
    // whether the start-up factory was displaced.
    std::function<bool(const std::string&)> holds_intruder;
};

// A marker type. Only its dynamic type matters to the check, so serialize returns an empty value
// and deserialize throws if anything does call it.
class IntruderSerializer final : public krel::serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const krel::data_flow::LibraryNode&) override { return {}; }
    krel::data_flow::LibraryNode& deserialize(const nlohmann::json&, krel::builder::StructuredKRELBuilder&,
                                              krel::structured_control_flow::Block&) override {
        throw std::logic_error("not used");
    }
};

// Builds the table of registries to check. Making it registers nothing; the registry is read or
// changed when a row's functions are called.
std::vector<StartupRegistry> startup_registries() {
    using krel::serializer::LibraryNodeSerializerRegistry;
    // The lambdas capture this reference by reference, which binds them to the registry object and
    // not to the local name. The rows therefore stay usable after the function has returned.
    auto& serializers = LibraryNodeSerializerRegistry::instance();
    return {
        {"library-node serializers",
         {"Alloca",
          "Assert",
          "Calloc",
          "Free",
          "Malloc",
          "Memcpy",
          "Memmove",
          "Memset",
          "Trap",
          "Unreachable",
          "Metadata",
          "barrier_local",
          "Call",
          "Invoke",
          "LoadConst",
          "CMath",
          "Intrinsic",
          "DOT",
          "GEMM",
          "BatchedGEMM",
          "ml::Abs",
          "ml::Add",
          "ml::Div",
          "ml::Elu",
          "ml::Exp",
          "ml::Erf",
          "ml::HardSigmoid",
          "ml::LeakyReLU",
          "ml::LogicalNot",
          "ml::Mul",
          "ml::Pow",
          "ml::ReLU",
          "ml::GELU",
          "ml::Sigmoid",
          "ml::Sqrt",
          "ml::Rsqrt",
          "ml::Sub",
          "ml::Tanh",
          "ml::Minimum",
          "ml::Maximum",
          "ml::Fill",
          "ml::Tasklet",
          "ml::CMath",
          "ml::Cast",
          "ml::Sum",
          "ml::Max",
          "ml::Min",
          "ml::Mean",
          "ml::Std",
          "ml::Softmax",
          "ml::Arange",
          "ml::MatMul",
          "ml::Index",
          "ml::Slice",
          "Einsum",
          "ml::Conv",
          "ml::BatchNorm",
          "ml::LayerNorm",
          "ml::Broadcast",
          "ml::Copy",
          "ml::ConditionalCopy",
          "ml::Concat",
          "ml::Pooling",
          "ml::UpsampleBilinear2D",
          "CUDAOffloading",
          "ROCMOffloading",
          "TTOffloading",
          "TTCreateDevice"},
         [&serializers] { return serializers.size(); },
         [&serializers](const std::string& key) {
             // A key without a registration yields an empty factory, which converts to false;
             // nothing is built here.
             return bool(serializers.get_library_node_serializer(key));
         },
         [&serializers](const std::string& key) {
             serializers.register_library_node_serializer(
                 key, [] { return std::make_unique<IntruderSerializer>(); });
         },
         [&serializers](const std::string& key) {
             // Factories cannot be compared with each other, so one serializer is built and its
             // dynamic type inspected. A null result counts as "not the intruder".
             auto factory = serializers.get_library_node_serializer(key);
             auto serializer = factory();
             return serializer != nullptr && dynamic_cast<IntruderSerializer*>(serializer.get()) != nullptr;
         }},
    };
}

// Works in three steps whose order matters: the state after start-up, the state after a second
// start-up, and last the attempts to displace entries. The attempts come last because a registry
// that accepted them would spoil the earlier checks.
TEST(StartupRegistries, HoldExactlyTheStartupKeysAndKeepThemAgainstLaterRegistrations) {
    fill_plugin_registries();
    const auto registries = startup_registries();
    for (const auto& registry : registries) {
        SCOPED_TRACE(registry.name);
        // Equal size and the presence of each listed key together prove that the registry holds
        // these keys and no others. A new start-up registration missing from the table fails here,
        // a removed one in the loop below.
        EXPECT_EQ(registry.size(), registry.keys.size());
        for (const auto& key : registry.keys) {
            EXPECT_TRUE(registry.holds(key)) << key;
        }
    }

    // A second run (another interpreter, a retried import) adds and replaces nothing.
    fill_plugin_registries();
    for (const auto& registry : registries) {
        SCOPED_TRACE(registry.name);
        EXPECT_EQ(registry.size(), registry.keys.size());
    }

    // A plug-in registering a start-up key again leaves the start-up factory in place.
    for (const auto& registry : registries) {
        SCOPED_TRACE(registry.name);
        for (const auto& key : registry.keys) {
            // The registry is shared by the whole process, so this is harmless to other tests only
            // because the registration is expected to be ignored.
            registry.register_intruder(key);
            EXPECT_FALSE(registry.holds_intruder(key)) << key;
        }
        // Also rules out that a refused registration was filed as an additional entry.
        EXPECT_EQ(registry.size(), registry.keys.size());
    }
}

TEST(StartupRegistries, TheDeviceDataOffloadingNodesArePrintable) {
    fill_plugin_registries();
    auto& dispatchers = krel::codegen::LibraryNodeDispatcherRegistry::instance();
    for (const char* code : {"CUDAOffloading", "ROCMOffloading"}) {
        EXPECT_TRUE(bool(dispatchers.get_library_node_dispatcher(krel::codegen::library_node_key(code, ""))))
            << code;
    }
}

// What the Tenstorrent plug-in files at start-up beside its serializers, which the table above holds.
void expect_tenstorrent_rows() {
    // Reads the registries without filling them, so the caller has to run either the start-up
    // sequence or the plug-in's own entry first.
    auto& maps = krel::codegen::MapDispatcherRegistry::instance();
    EXPECT_TRUE(bool(maps.get_map_dispatcher("TENSTORRENT_Dev")));
    auto& dispatchers = krel::codegen::LibraryNodeDispatcherRegistry::instance();
    // The keys are written out as code, "::" and implementation type; for the first two nothing
    // follows the separator. Writing them literally also ties the test to the stored form, where
    // the tests below build their keys with library_node_key.
    for (const char* key : {"TTOffloading::", "TTCreateDevice::", "GEMM::TENSTORRENT_WithTransfers",
                            "DOT::TENSTORRENT_WithTransfers", "DOT::TENSTORRENT_WithoutTransfers"}) {
        EXPECT_TRUE(bool(dispatchers.get_library_node_dispatcher(key))) << key;
    }
    EXPECT_NE(krel::passes::scheduler::LoopSchedulerRegistry::instance().get_loop_scheduler("tenstorrent"),
              nullptr);
}

// Beside the dispatchers, start-up leaves a record for each target. Five names present and a size
// of five together mean that there are no further targets.
TEST(StartupRegistries, TheTenstorrentPluginComesLastWithItsRecord) {
    fill_plugin_registries();
    expect_tenstorrent_rows();
    const auto& targets = krel::plugins::global_plugin_context().targets;
    for (const char* name : {"cuda", "rocm", "sequential", "openmp", "tenstorrent"}) {
        EXPECT_EQ(targets.count(name), 1u) << name;
    }
    // Compares addresses: the map must point to the plug-in's own target object, not to an equal
    // copy.
    EXPECT_EQ(targets.at("tenstorrent"), &krel::tenstorrent::tenstorrent_target);
    EXPECT_EQ(targets.size(), 5u);
}

// A native caller of the exported entry before the module starts fills the registries; start-up then
// finds its keys present and leaves the registries as it always does.
TEST(StartupRegistries, TheTenstorrentEntryBeforeStartUpFillsTheRegistriesStartUpFindsFull) {
    // Tests in one process share the plug-in context, so the record may exist already if an
    // earlier test ran start-up. Remembering the state lets the check below hold in either order:
    // false stays false when this test runs alone, true stays true after another.
    const bool had_record = krel::plugins::global_plugin_context().targets.count("tenstorrent") == 1;
    // Called with both flags false, the entry must fill the dispatcher, serializer and scheduler
    // registries but leave the target records as they were.
    krel::tenstorrent::register_tenstorrent_plugin(false, false);
    expect_tenstorrent_rows();
    EXPECT_EQ(krel::plugins::global_plugin_context().targets.count("tenstorrent") == 1, had_record);
    // The plug-in's keys are now present before start-up adds its own. The sizes below must equal
    // those of a normal start, so nothing may be filed twice or left out.
    fill_plugin_registries();
    const auto registries = startup_registries();
    for (const auto& registry : registries) {
        SCOPED_TRACE(registry.name);
        EXPECT_EQ(registry.size(), registry.keys.size());
    }
    // Whatever had_record was, start-up must have supplied the record by now; at() throws if it is
    // absent.
    EXPECT_EQ(krel::plugins::global_plugin_context().targets.at("tenstorrent"),
              &krel::tenstorrent::tenstorrent_target);
}

// The "cuda" and "rocm" library-node hooks type memset and memcpy nodes for their device dispatchers.
TEST(StartupRegistries, DeviceMemsetAndMemcpyNodesArePrintable) {
    // The loops below ask for eight dispatchers: two node codes, each for both runtimes, with and
    // without transfers.
    fill_plugin_registries();
    auto& dispatchers = krel::codegen::LibraryNodeDispatcherRegistry::instance();
    for (const char* code : {"Memset", "Memcpy"}) {
        for (const char* type :
             {"CUDAWithTransfers", "CUDAWithoutTransfers", "ROCMWithTransfers", "ROCMWithoutTransfers"}) {
            EXPECT_TRUE(
                bool(dispatchers.get_library_node_dispatcher(krel::codegen::library_node_key(code, type))))
                << code << " " << type;
        }
    }
}

// A map is looked up by its schedule name alone, unlike library nodes, whose key joins a code and
// an implementation type.
TEST(StartupRegistries, KernelMapsOfBothRuntimesHaveTheirDispatchers) {
    fill_plugin_registries();
    auto& maps = krel::codegen::MapDispatcherRegistry::instance();
    for (const char* schedule : {"CUDA", "ROCM"}) {
        EXPECT_TRUE(bool(maps.get_map_dispatcher(schedule))) << schedule;
    }
}

// Reductions have a registry of their own, and their schedule names carry the suffix "_Offload",
// so the map dispatchers checked above do not cover them.
TEST(StartupRegistries, OffloadedReductionsOfBothRuntimesHaveTheirDispatchers) {
    fill_plugin_registries();
    auto& reductions = krel::codegen::ReduceDispatcherRegistry::instance();
    for (const char* schedule : {"CUDA_Offload", "ROCM_Offload"}) {
        EXPECT_TRUE(bool(reductions.get_reduce_dispatcher(schedule))) << schedule;
    }
}

}  // namespace
