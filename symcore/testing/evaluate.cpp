#include "symcore/testing/evaluate.h"

#include "symcore/errors.h"

namespace symcore {

rational_class evaluate(const Basic&, const SymbolValues&, const FunctionTable&) {
    throw NotImplementedError("Not supported: evaluate");
}

}  // namespace symcore
