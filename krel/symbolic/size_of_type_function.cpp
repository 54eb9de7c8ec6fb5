#include "krel/symbolic/size_of_type_function.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/traced_exception.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/tensor.h"

namespace krel::symbolic {

namespace {

constexpr const char* sizeof_name = "sizeof";

// Bit widths by primitive kind, Void to PPC_FP128.
constexpr std::array<unsigned, 19> primitive_bits = {0,  1,   8,  16, 32, 64, 128, 8,   16, 32,
                                                     64, 128, 16, 16, 32, 64, 80,  128, 128};

Expression head(const char* name, symcore::vec_basic args) {
    return symcore::function_symbol(name, std::move(args));
}

// A structure name that reads back as a call without arguments: a name (dotted parts allowed) that the
// parser does not reserve for itself.
bool is_readable_name(const std::string& name) {
    bool part_start = true;
    for (const char c : name) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (c == '.' && !part_start) {
            part_start = true;
        } else if (letter || (digit && !part_start)) {
            part_start = false;
        } else {
            return false;
        }
    }
    return !part_start && symcore::reserved_names().count(name) == 0;
}

// Any other name ("std::shared_ptr<float>") is spelled as the integer of its bytes behind a leading 1,
// so that every byte string, leading zero bytes included, has exactly one number. Both directions go
// through GMP's import and export: linear in the length, however long a name a document brings.
Expression name_key(const std::string& name) {
    if (is_readable_name(name)) {
        return head(name.c_str(), {});
    }
    std::string bytes = '\1' + name;
    symcore::integer_class value;
    mpz_import(value.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
    return symcore::integer(value);
}

std::optional<std::string> name_from_key(const Expression& key) {
    if (symcore::is_a<symcore::FunctionSymbol>(*key)) {
        const auto& call = symcore::down_cast<const symcore::FunctionSymbol&>(*key);
        if (call.get_vec().empty() && is_readable_name(call.get_name())) {
            return call.get_name();
        }
        return std::nullopt;
    }
    if (!symcore::is_a<symcore::Integer>(*key)) {
        return std::nullopt;
    }
    const symcore::integer_class value = symcore::down_cast<const symcore::Integer&>(*key).as_integer_class();
    if (value < 1) {
        return std::nullopt;
    }
    std::string bytes((mpz_sizeinbase(value.get_mpz_t(), 2) + 7) / 8, '\0');
    std::size_t count = 0;
    mpz_export(bytes.data(), &count, 1, 1, 1, 0, value.get_mpz_t());
    bytes.resize(count);
    // The leading 1, and no readable name spelled as a number: one spelling per name.
    if (bytes.empty() || bytes[0] != '\1' || is_readable_name(bytes.substr(1))) {
        return std::nullopt;
    }
    return bytes.substr(1);
}

std::optional<bool> flag_from_key(const Expression& key) {
    if (symcore::is_a<symcore::Integer>(*key)) {
        const auto& value = symcore::down_cast<const symcore::Integer&>(*key);
        if (value.is_zero() || value.is_one()) {
            return value.is_one();
        }
    }
    return std::nullopt;
}

// The canonical key of a type: an expression built from exactly what the type's operator== compares
// (placement, alignment and initializer never count, except that a reference compares its alignment),
// so equal types have equal keys and unequal ones differ. Each class has one form, headed by a function
// symbol named after the class:
//   Scalar       Scalar(k)                                  k the number of the primitive kind
//   Pointer      Pointer() opaque, Pointer(pointee)
//   Array        Array(element, count)
//   Structure    Structure(name)                            name() or the number of its bytes
//   Function     Function(return, variadic 0 or 1, parameter...)
//   Tensor       Tensor(Scalar(k), offset, shape(extent...), strides(stride...))
//   Reference    Reference(referenced, alignment)
// Kinds, flags and names are numbers or calls rather than symbols, so that the key adds no symbols to
// the expression beyond those of counts, extents, strides and offsets, which substitution should reach.
Expression type_key(const types::IType& type) {
    switch (type.type_id()) {
    case types::TypeID::Scalar:
        return head("Scalar", {integer(static_cast<long>(type.primitive_type()))});
    case types::TypeID::Pointer: {
        const auto& pointer = static_cast<const types::Pointer&>(type);
        if (!pointer.has_pointee_type()) {
            return head("Pointer", {});
        }
        return head("Pointer", {type_key(pointer.pointee_type())});
    }
    case types::TypeID::Array: {
        const auto& array = static_cast<const types::Array&>(type);
        return head("Array", {type_key(array.element_type()), array.num_elements()});
    }
    case types::TypeID::Structure:
        return head("Structure", {name_key(static_cast<const types::Structure&>(type).name())});
    case types::TypeID::Function: {
        const auto& function = static_cast<const types::Function&>(type);
        symcore::vec_basic args = {type_key(function.return_type()), integer(function.is_var_arg() ? 1 : 0)};
        for (std::uint64_t i = 0; i < function.num_params(); ++i) {
            args.push_back(type_key(function.param_type(symcore::integer(static_cast<long>(i)))));
        }
        return head("Function", std::move(args));
    }
    case types::TypeID::Tensor: {
        const auto& tensor = static_cast<const types::Tensor&>(type);
        return head("Tensor",
                    {type_key(tensor.element_type()), tensor.offset(),
                     head("shape", symcore::vec_basic(tensor.shape().begin(), tensor.shape().end())),
                     head("strides", symcore::vec_basic(tensor.strides().begin(), tensor.strides().end()))});
    }
    case types::TypeID::Reference: {
        const auto& reference = static_cast<const codegen::Reference&>(type);
        return head("Reference", {type_key(reference.reference_type()),
                                  integer(static_cast<long>(reference.alignment()))});
    }
    }
    throw Traced<std::runtime_error>("Unsupported type");
}

// The arguments of a list head of that name ("shape", "strides"), or null.
const symcore::vec_basic* list_from_key(const Expression& key, const char* name) {
    if (!symcore::is_a<symcore::FunctionSymbol>(*key)) {
        return nullptr;
    }
    const auto& call = symcore::down_cast<const symcore::FunctionSymbol&>(*key);
    return call.get_name() == name ? &call.get_vec() : nullptr;
}

// The type a key describes, or null when it describes none (text that merely looks like a size-of term,
// or a substitution that put a non-integer where a count was).
std::unique_ptr<types::IType> type_from_key(const Expression& key) {
    if (!symcore::is_a<symcore::FunctionSymbol>(*key)) {
        return nullptr;
    }
    const auto& call = symcore::down_cast<const symcore::FunctionSymbol&>(*key);
    const std::string& name = call.get_name();
    const auto& args = call.get_vec();
    if (name == "Scalar" && args.size() == 1 && symcore::is_a<symcore::Integer>(*args[0])) {
        const auto& kind = symcore::down_cast<const symcore::Integer&>(*args[0]);
        if (kind.is_small() && kind.small() >= 0 && kind.small() < static_cast<long>(primitive_bits.size())) {
            return std::make_unique<types::Scalar>(static_cast<types::PrimitiveType>(kind.small()));
        }
        return nullptr;
    }
    if (name == "Pointer" && args.empty()) {
        return std::make_unique<types::Pointer>();
    }
    if (name == "Pointer" && args.size() == 1) {
        auto pointee = type_from_key(args[0]);
        return pointee ? std::make_unique<types::Pointer>(*pointee) : nullptr;
    }
    if (name == "Array" && args.size() == 2) {
        auto element = type_from_key(args[0]);
        return element ? std::make_unique<types::Array>(*element, args[1]) : nullptr;
    }
    if (name == "Structure" && args.size() == 1) {
        const auto structure_name = name_from_key(args[0]);
        return structure_name ? std::make_unique<types::Structure>(*structure_name) : nullptr;
    }
    if (name == "Function" && args.size() >= 2) {
        auto return_type = type_from_key(args[0]);
        const auto variadic = flag_from_key(args[1]);
        if (!return_type || !variadic) {
            return nullptr;
        }
        auto function = std::make_unique<types::Function>(*return_type, *variadic);
        for (std::size_t i = 2; i < args.size(); ++i) {
            auto param = type_from_key(args[i]);
            if (!param) {
                return nullptr;
            }
            function->add_param(*param);
        }
        return function;
    }
    if (name == "Tensor" && args.size() == 4) {
        auto element = type_from_key(args[0]);
        const auto* shape = list_from_key(args[2], "shape");
        const auto* strides = list_from_key(args[3], "strides");
        if (!element || element->type_id() != types::TypeID::Scalar || !shape || !strides ||
            shape->size() != strides->size()) {
            return nullptr;
        }
        return std::make_unique<types::Tensor>(static_cast<const types::Scalar&>(*element),
                                               std::vector<Expression>(shape->begin(), shape->end()),
                                               std::vector<Expression>(strides->begin(), strides->end()),
                                               args[1]);
    }
    if (name == "Reference" && args.size() == 2 && symcore::is_a<symcore::Integer>(*args[1])) {
        auto referenced = type_from_key(args[0]);
        const auto& alignment = symcore::down_cast<const symcore::Integer&>(*args[1]);
        if (!referenced || !alignment.is_small() || alignment.small() < 0) {
            return nullptr;
        }
        return std::make_unique<codegen::Reference>(
            types::StorageType::CPU_Stack(), static_cast<std::size_t>(alignment.small()), "", *referenced);
    }
    return nullptr;
}

bool is_plain_size_of(const symcore::Basic& e) {
    return symcore::is_a<symcore::FunctionSymbol>(e) &&
           dynamic_cast<const SizeOfTypeFunction*>(&e) == nullptr &&
           symcore::down_cast<const symcore::FunctionSymbol&>(e).get_name() == sizeof_name;
}

}  // namespace

SizeOfTypeFunction::SizeOfTypeFunction(const types::IType& type) : SizeOfTypeFunction(type.clone()) {}

SizeOfTypeFunction::SizeOfTypeFunction(std::shared_ptr<const types::IType> type)
    : FunctionSymbol(sizeof_name, {type_key(*type)}), type_(std::move(type)) {}

SizeOfTypeFunction::~SizeOfTypeFunction() = default;

Expression SizeOfTypeFunction::create(const symcore::vec_basic& args) const {
    if (args.size() == 1) {
        if (std::shared_ptr<const types::IType> type = type_from_key(args[0])) {
            return Expression(new SizeOfTypeFunction(std::move(type)));
        }
    }
    return symcore::function_symbol(sizeof_name, args);
}

Expression size_of_type(const types::IType& type) {
    if (const auto* scalar = dynamic_cast<const types::Scalar*>(&type)) {
        const auto kind = static_cast<std::uint32_t>(scalar->primitive_type());
        if (kind >= primitive_bits.size()) {
            throw Traced<std::invalid_argument>("Invalid primitive type");
        }
        return integer(static_cast<long>((primitive_bits[kind] + 7) / 8));
    }
    return symcore::make_rcp<const SizeOfTypeFunction>(type);
}

namespace {

// Rebuilds an expression bottom-up, each distinct subexpression once (the memo of the base class), so
// a key's own size-of terms are restored before the key is read: one pass, linear in the expression
// however deeply size-of terms nest inside counts and extents.
class SizeOfRestorer : public symcore::BaseVisitor<SizeOfRestorer, symcore::XReplaceVisitor> {
public:
    SizeOfRestorer() : BaseVisitor(no_replacements()) {}

    using XReplaceVisitor::bvisit;
    void bvisit(const symcore::FunctionSymbol& x) {
        symcore::vec_basic args = x.get_vec();
        for (auto& arg : args) {
            arg = apply(arg);
        }
        if (is_plain_size_of(x) && args.size() == 1) {
            if (std::shared_ptr<const types::IType> type = type_from_key(args[0])) {
                result_ = symcore::make_rcp<const SizeOfTypeFunction>(*type);
                return;
            }
        }
        result_ = x.create(args);
    }

private:
    static const symcore::map_basic_basic& no_replacements() {
        static const symcore::map_basic_basic empty;
        return empty;
    }
};

}  // namespace

Expression restore_size_of_types(Expression e) {
    return SizeOfRestorer().apply(e);
}

}  // namespace krel::symbolic
