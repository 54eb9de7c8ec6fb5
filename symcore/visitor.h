// The visitor protocol over the closed set of node classes, and BaseVisitor, which forwards every visit
// to the most specific `bvisit` overload of the derived class.
#pragma once

// The class headers come with the protocol: a bvisit(const Basic&) fallback needs complete classes.
#include "symcore/add.h"
#include "symcore/basic.h"
#include "symcore/functions.h"
#include "symcore/infinity.h"
#include "symcore/integer.h"
#include "symcore/logic.h"
#include "symcore/mul.h"
#include "symcore/nan.h"
#include "symcore/pow.h"
#include "symcore/rational.h"
#include "symcore/real_double.h"
#include "symcore/symbol.h"

namespace symcore {

// The one list from which both the pure virtual visits and their forwarding overrides are
// generated, so the two sets cannot drift apart. A class added here also needs its header included
// above, and every visitor must then be able to handle it.
#define SYMCORE_FOR_EACH_CLASS(X)                                                                            \
    X(Integer)                                                                                               \
    X(Rational)                                                                                              \
    X(RealDouble)                                                                                            \
    X(Infty)                                                                                                 \
    X(NaN)                                                                                                   \
    X(Symbol)                                                                                                \
    X(Add)                                                                                                   \
    X(Mul)                                                                                                   \
    X(Pow)                                                                                                   \
    X(FunctionSymbol)                                                                                        \
    X(Max)                                                                                                   \
    X(Min)                                                                                                   \
    X(Ceiling)                                                                                               \
    X(BooleanAtom)                                                                                           \
    X(Equality)                                                                                              \
    X(Unequality)                                                                                            \
    X(LessThan)                                                                                              \
    X(StrictLessThan)                                                                                        \
    X(And)                                                                                                   \
    X(Or)                                                                                                    \
    X(Xor)                                                                                                   \
    X(Not)

// One half of a double dispatch: a node's accept, such as Symbol::accept, calls v.visit(*this),
// and the static type of *this selects the overload. Since each visit is pure virtual, a class
// deriving directly from this one stays abstract until it overrides them all.
class Visitor {
public:
    virtual ~Visitor() = default;
// X(Add) in the list turns into "virtual void visit(const Add&) = 0;". The helper macro is
// undefined straight after use so that it does not leak into including files.
#define SYMCORE_VISIT_DECL(C) virtual void visit(const C&) = 0;
    SYMCORE_FOR_EACH_CLASS(SYMCORE_VISIT_DECL)
#undef SYMCORE_VISIT_DECL
};

// Each visit calls static_cast<Derived*>(this)->bvisit(x), so overload resolution in Derived picks the
// most specific bvisit (a bvisit(const Basic&) catches everything not handled otherwise).
template <class Derived, class Base = Visitor> class BaseVisitor : public Base {
public:
    using Base::Base;
// The cast is valid only if Derived is the class that inherits from this very instantiation. The
// argument keeps its concrete type: with bvisit(const Symbol&) and bvisit(const Basic&) in
// Derived, a Symbol reaches the first and an Add the second. Overloads that Derived declares hide
// inherited ones of the same name unless a using-declaration brings them in.
#define SYMCORE_VISIT_IMPL(C)                                                                                \
    void visit(const C& x) override {                                                                        \
        static_cast<Derived*>(this)->bvisit(x);                                                              \
    }
    // With a Base other than Visitor, these overrides replace the ones Base already has, so visits
    // go to the new Derived.
    SYMCORE_FOR_EACH_CLASS(SYMCORE_VISIT_IMPL)
#undef SYMCORE_VISIT_IMPL
};

}  // namespace symcore
