// Which IR elements the generated code brackets with run-time measurement calls of tavio_rtl, and the
// text of that bracketing. The plan is chosen once per compilation, before code generation, and only read
// while code is generated; the dispatchers ask it for every element they print.
#pragma once

#include <memory>
#include <unordered_set>

namespace krel {
class Element;
class StructuredKREL;
}  // namespace krel

namespace krel::codegen {

class InstrumentationInfo;
class LanguageExtension;
class PrettyPrinter;

class InstrumentationPlan {
public:
    InstrumentationPlan(StructuredKREL& function, const std::unordered_set<const Element*>& elements);

    // Instruments nothing.
    static std::unique_ptr<InstrumentationPlan> none(StructuredKREL& function);
    // Every loop that lies inside no other loop, found by a loop analysis of its own.
    static std::unique_ptr<InstrumentationPlan> outermost_loops_plan(StructuredKREL& function);

    // By identity, not by element id.
    bool should_instrument(const Element& element) const { return elements_.contains(&element); }

    // The record, the handle and the enter call, in the scope the element's code is printed into next.
    // Callers ask should_instrument first; neither call consults the set.
    void begin_instrumentation(const Element& element, PrettyPrinter& printer,
                               LanguageExtension& language_extension, const InstrumentationInfo& info) const;
    // The exit call, the metrics and the finalize call, with the info given to begin_instrumentation.
    void end_instrumentation(const Element& element, PrettyPrinter& printer,
                             LanguageExtension& language_extension, const InstrumentationInfo& info) const;

    StructuredKREL& function() const { return function_; }
    // The offloading set-up adds its library nodes here before code generation starts.
    std::unordered_set<const Element*>& elements() { return elements_; }

private:
    StructuredKREL& function_;
    std::unordered_set<const Element*> elements_;
};

}  // namespace krel::codegen
