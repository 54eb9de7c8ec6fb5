// Which IR elements the generated code brackets with run-time measurement calls of tavio_rtl. The plan is
// chosen once per compilation, before code generation, and only read while code is generated; the
// dispatchers ask it for every element they print.
#pragma once

#include <memory>
#include <unordered_set>

namespace krel {
class Element;
class StructuredKREL;
}  // namespace krel

namespace krel::codegen {

class InstrumentationPlan {
public:
    InstrumentationPlan(StructuredKREL& function, const std::unordered_set<const Element*>& elements);

    // Instruments nothing.
    static std::unique_ptr<InstrumentationPlan> none(StructuredKREL& function);

    // By identity, not by element id.
    bool should_instrument(const Element& element) const { return elements_.contains(&element); }

    StructuredKREL& function() const { return function_; }
    // The offloading set-up adds its library nodes here before code generation starts.
    std::unordered_set<const Element*>& elements() { return elements_; }

private:
    StructuredKREL& function_;
    std::unordered_set<const Element*> elements_;
};

}  // namespace krel::codegen
