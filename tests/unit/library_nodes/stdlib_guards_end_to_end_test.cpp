// Assertions, traps and unreachable points in a generated library, run in child processes: a false
// assertion aborts with its message spelled byte for byte, a true one returns, a trap ends the process
// with SIGILL, and a function holding an unreachable point compiles and runs where it is not reached.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "../codegen/dispatch_fixture.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/library_nodes/stdlib/assertion_nodes.h"
#include "krel/symbolic/symbolic.h"
#include "stdlib_fixture.h"

namespace krel::stdlib::testing::guards {
namespace {

using symbolic::symbol;

// stdlib_guards(which, v): which 0 asserts v, 1 traps, 2 reaches an unreachable point; returns 7.
using Entry = std::int64_t(std::int64_t, std::int64_t);
constexpr const char* kName = "stdlib_guards";

// Quotes, a backslash, a newline, control bytes followed by hexadecimal digits and UTF-8 above 127.
const std::string kMessage = std::string("v \"was\" \\ zero\n\x01"
                                         "AB\x7f"
                                         "9 caf\xc3\xa9",
                                         20);

struct ChildEnd {
    int status;
    std::string output;
};

// Runs body in a child process whose standard output and error are collected.
ChildEnd in_child(const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "no pipe";
        return {-1, ""};
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {status, output};
}

void build_guards(builder::StructuredKRELBuilder& b) {
    StructuredKREL& function = b.subject();
    b.add_container("which", kInt64, true);
    b.add_container("v", kInt64, true);
    auto& selector = b.add_if_else(function.root());
    auto branch = [&](long which) -> structured_control_flow::Block& {
        auto& body = b.add_case(selector, symbolic::Eq(symbol("which"), symbolic::integer(which)));
        return b.add_block(body);
    };
    auto& checked = branch(0);
    auto& check = b.add_library_node<AssertNode>(checked, DebugInfo(), kMessage);
    b.add_computational_memlet(checked, b.add_access(checked, "v"), check, "_arg", {}, kInt64);
    b.add_library_node<TrapNode>(branch(1), DebugInfo());
    b.add_library_node<UnreachableNode>(branch(2), DebugInfo());
    b.add_constant_return(function.root(), "7", kInt64);
    function.validate();
}

TEST(StdlibGuardsEndToEnd, AssertionsAbortWithTheirMessageAndTrapsRaiseSigill) {
    KREL_REQUIRE_BACKEND_COMPILER();
    builder::StructuredKRELBuilder b(kName, FunctionType_CPU, kInt64);
    build_guards(b);
    vexo::compile::testing::TempDir dir;
    codegen::testing::LoadedLibrary library(codegen::testing::build_library(b.subject(), dir.path()));
    auto* entry = library.entry<Entry>(kName);
    ASSERT_NE(entry, nullptr);

    // Not reaching the guards returns.
    EXPECT_EQ(entry(5, 0), 7);
    EXPECT_EQ(entry(0, 1), 7);

    const ChildEnd failed = in_child([entry] { entry(0, 0); });
    ASSERT_TRUE(WIFSIGNALED(failed.status)) << failed.output;
    EXPECT_EQ(WTERMSIG(failed.status), SIGABRT);
    EXPECT_NE(failed.output.find("Assertion `_arg && " + kMessage + "' failed."), std::string::npos)
        << failed.output;

    const ChildEnd held = in_child([entry] { std::printf("%lld", static_cast<long long>(entry(0, -3))); });
    ASSERT_TRUE(WIFEXITED(held.status));
    EXPECT_EQ(held.output, "7");

    const ChildEnd trapped = in_child([entry] { entry(1, 0); });
    ASSERT_TRUE(WIFSIGNALED(trapped.status)) << trapped.output;
    EXPECT_EQ(WTERMSIG(trapped.status), SIGILL);
}

}  // namespace
}  // namespace krel::stdlib::testing::guards
