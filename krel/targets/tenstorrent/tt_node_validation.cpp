/*
 * Refuses an expression as soon as one of its symbols turns out not to be a container of the
 * function.
 */
#include "krel/targets/tenstorrent/tt_node_validation.h"

#include "krel/ir/exceptions.h"

namespace krel::tenstorrent {

void require_container_symbols(const Function& function, const symbolic::Expression& expression,
                               const std::string& node, const std::string& what) {
    // Null leaves before atoms() walks the expression; a constant passes too, having no symbols.
    if (expression.is_null()) {
        return;
    }
    for (const symbolic::Symbol& symbol : symbolic::atoms(expression)) {
        if (!function.exists(symbol->get_name())) {
            throw InvalidKRELException(node + ": " + what + " uses " + symbol->get_name() +
                                       ", which is not a container");
        }
    }
}

}  // namespace krel::tenstorrent
