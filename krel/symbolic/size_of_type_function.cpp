#include "krel/symbolic/size_of_type_function.h"

#include <array>
#include <stdexcept>

#include "krel/ir/traced_exception.h"
#include "krel/ir/types/scalar.h"

namespace krel::symbolic {

namespace {

constexpr const char* sizeof_name = "sizeof";

// Bit widths by primitive kind, Void to PPC_FP128.
constexpr std::array<unsigned, 19> primitive_bits = {0,  1,   8,  16, 32, 64, 128, 8,   16, 32,
                                                     64, 128, 16, 16, 32, 64, 80,  128, 128};

// The canonical key of a type: an expression built from exactly what the type's operator== compares
// (placement, alignment and initializer never count), so equal types have equal keys and unequal ones
// differ. Each class has one form, headed by a function symbol named after the class:
//   Scalar     Scalar(k)        k the number of the primitive kind
// Kinds are numbers rather than names so that the key adds no symbols to the expression; a class without
// a form here cannot be the type of a size-of term.
Expression type_key(const types::IType& type) {
    switch (type.type_id()) {
    case types::TypeID::Scalar:
        return symcore::function_symbol("Scalar", integer(static_cast<long>(type.primitive_type())));
    default:
        break;
    }
    throw Traced<std::runtime_error>("Unsupported type");
}

// The type a key describes, or null when it describes none (text that merely looks like a size-of term).
std::unique_ptr<types::IType> type_from_key(const Expression& key) {
    if (!symcore::is_a<symcore::FunctionSymbol>(*key)) {
        return nullptr;
    }
    const auto& head = symcore::down_cast<const symcore::FunctionSymbol&>(*key);
    const auto& args = head.get_vec();
    if (head.get_name() == "Scalar" && args.size() == 1 && symcore::is_a<symcore::Integer>(*args[0])) {
        const auto& kind = symcore::down_cast<const symcore::Integer&>(*args[0]);
        if (kind.is_small() && kind.small() >= 0 && kind.small() < static_cast<long>(primitive_bits.size())) {
            return std::make_unique<types::Scalar>(static_cast<types::PrimitiveType>(kind.small()));
        }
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

Expression restore_size_of_types(Expression e) {
    ExpressionMap restored;
    for (const auto& f : symcore::atoms<symcore::FunctionSymbol>(*e)) {
        if (!is_plain_size_of(*f)) {
            continue;
        }
        const auto& args = symcore::down_cast<const symcore::FunctionSymbol&>(*f).get_vec();
        if (args.size() != 1) {
            continue;
        }
        if (const auto type = type_from_key(args[0])) {
            restored.emplace(f, symcore::make_rcp<const SizeOfTypeFunction>(*type));
        }
    }
    return restored.empty() ? e : symcore::subs(e, restored, true);
}

}  // namespace krel::symbolic
