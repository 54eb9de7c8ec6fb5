// The base of every builder: what it edits of a function whatever the form of its body. Element ids
// come from the function's counter, which only a builder advances.
#pragma once

#include <cstddef>

#include "krel/ir/function.h"

namespace krel::builder {

class FunctionBuilder {
public:
    virtual Function& function() const = 0;
    virtual ~FunctionBuilder() = default;

    // Advances the counter and returns its new value.
    std::size_t new_element_id() const;
    // Reserves the ids counter + 1 to counter + n and returns the first.
    std::size_t new_element_id_batch(std::size_t n) const;
};

}  // namespace krel::builder
