/*
 * Keeps a callable's signature as its own copies of the return and parameter types. The
 * constructors take no parameters; these are appended afterwards in call order, and that order is
 * what indexing, comparison and printing follow. Copying and symbol replacement visit the return
 * type and the whole parameter list, so a clone shares no type object with its source.
 */
#include "krel/ir/types/function.h"

#include <stdexcept>
#include <utility>

#include "krel/ir/traced_exception.h"

namespace krel::types {

Function::Function(const IType& return_type, bool is_var_arg)
    : Function(StorageType::CPU_Stack(), 0, "", return_type, is_var_arg) {}

Function::Function(StorageType storage_type, std::size_t alignment, const std::string& initializer,
                   const IType& return_type, bool is_var_arg)
    : IType(std::move(storage_type), alignment, initializer), return_type_(return_type.clone()),
      is_var_arg_(is_var_arg) {}

void Function::add_param(const IType& param) {
    params_.push_back(param.clone());
}

// The reference points to an object this type owns. It survives later add_param calls, since a
// growing list moves only the owning pointers, but it ends with this type.
const IType& Function::param_type(symcore::RCP<const symcore::Integer> index) const {
    const long position = index->as_int();
    // With two parameters, 0 and 1 pass while -1 and 2 throw. The sign is tested first so that the
    // cast to unsigned sees no negative value.
    if (position < 0 || static_cast<std::uint64_t>(position) >= params_.size()) {
        throw Traced<std::out_of_range>("Function type: parameter index " + std::to_string(position) +
                                        " out of range for " + std::to_string(params_.size()) +
                                        " parameters");
    }
    return *params_[static_cast<std::size_t>(position)];
}

bool Function::operator==(const IType& other) const {
    const auto* function = dynamic_cast<const Function*>(&other);
    // Comparing the sizes here lets the loop below index both lists with one counter. Storage
    // type, alignment and initializer are ignored.
    if (function == nullptr || is_var_arg_ != function->is_var_arg_ ||
        !(*return_type_ == *function->return_type_) || params_.size() != function->params_.size()) {
        return false;
    }
    for (std::size_t i = 0; i < params_.size(); ++i) {
        if (!(*params_[i] == *function->params_[i])) {
            return false;
        }
    }
    return true;
}

std::unique_ptr<IType> Function::clone() const {
    auto copy =
        std::make_unique<Function>(storage_type(), alignment(), initializer(), *return_type_, is_var_arg_);
    // The constructor leaves the list empty, so the parameters must be added one by one; add_param
    // clones each of them.
    for (const auto& param : params_) {
        copy->add_param(*param);
    }
    return copy;
}

std::string Function::print() const {
    std::string text = "Function(" + return_type_->print() + ", (";
    for (std::size_t i = 0; i < params_.size(); ++i) {
        text += (i == 0 ? "" : ", ") + params_[i]->print();
    }
    // Without parameters the dots need no comma before them: a variadic function returning Void
    // prints as "Function(Scalar(Void), (...))".
    if (is_var_arg_) {
        text += params_.empty() ? "..." : ", ...";
    }
    return text + "))";
}

void Function::replace_symbols(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    for (auto& param : params_) {
        param->replace_symbols(old_expression, new_expression);
    }
    return_type_->replace_symbols(old_expression, new_expression);
}

void Function::replace_symbols(const symbolic::ExpressionMap& replacements) {
    for (auto& param : params_) {
        param->replace_symbols(replacements);
    }
    return_type_->replace_symbols(replacements);
}

}  // namespace krel::types
