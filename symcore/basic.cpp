/*
 * Comparison, printing and substitution for any node, each handed on to the virtual methods, the
 * printer or the free `subs`.
 */
#include "symcore/basic.h"

#include "symcore/printers.h"
#include "symcore/subs.h"

namespace symcore {

int Basic::__cmp__(const Basic& o) const {
    if (this == &o)
        return 0;
    // Differing codes settle the order here, so `compare` can down-cast its argument.
    TypeID a = get_type_code(), b = o.get_type_code();
    if (a != b)
        return a < b ? -1 : 1;
    return compare(o);
}

std::string Basic::__str__() const {
    StrPrinter p;
    return p.apply(*this);
}

RCP<const Basic> Basic::subs(const map_basic_basic& d) const {
    return symcore::subs(rcp_from_this(), d);
}

std::string str(const Basic& x) {
    return x.__str__();
}

std::ostream& operator<<(std::ostream& out, const Basic& x) {
    return out << x.__str__();
}

}  // namespace symcore
