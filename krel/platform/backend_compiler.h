// Which program compiles and links generated code: the one VEXO_BACKEND_COMPILER names, else a clang found
// on PATH, so that a user who has not set the variable still gets a compiler.
#pragma once

#include <string>

namespace vexo::compile {

// The variable that names the backend compiler, and the compiler preferred when it is not set.
inline constexpr const char* kBackendCompilerVariable = "VEXO_BACKEND_COMPILER";
inline constexpr const char* kDefaultBackendCompiler = "clang++-21";

// The value of VEXO_BACKEND_COMPILER when it is set (the empty text included). Otherwise the first of
// "clang++-21", the newest "clang++-<N>" and "clang++" that is an executable file in a folder of PATH
// (as the process's spawn searches it; "/bin:/usr/bin" without PATH), by that name. Throws
// std::runtime_error naming the compilers it looked for when there is none.
std::string backend_compiler();

}  // namespace vexo::compile
