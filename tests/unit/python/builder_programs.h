// Programs that the Python builder must build exactly as the IR builder does: each is written twice,
// once through the IR builder call by call, once through the object behind the Python builder with the
// texts a Python front end would pass. tests/python/test_builder_corpus.py writes them a third time in
// Python and compares with the IR builder's documents.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krel/ir/structured/structured_krel.h"
#include "krel/python/py_structured_krel.h"

namespace krel::testing {

struct BuilderProgram {
    std::function<std::unique_ptr<StructuredKREL>()> with_ir_builder;
    std::function<std::unique_ptr<python::PyStructuredKREL>()> with_python_builder;
};

// By name, which is also the program's name and the stem of its document.
std::vector<std::pair<std::string, BuilderProgram>> builder_programs();

}  // namespace krel::testing
