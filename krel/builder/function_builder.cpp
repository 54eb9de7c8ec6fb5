#include "krel/builder/function_builder.h"

namespace krel::builder {

std::size_t FunctionBuilder::new_element_id() const {
    return ++function().element_counter_;
}

std::size_t FunctionBuilder::new_element_id_batch(std::size_t n) const {
    const std::size_t first = function().element_counter_ + 1;
    function().element_counter_ += n;
    return first;
}

}  // namespace krel::builder
