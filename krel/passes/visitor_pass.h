// Turns a structured visitor into a pass: each run builds a fresh visitor from the builder and the
// analysis manager, walks with it and reports what its visit() returned, so nothing carries over from
// one run to the next. The pass is named after the visitor's class, without its namespaces.
#pragma once

#include <string>
#include <string_view>

#include "krel/passes/pass.h"

namespace krel::passes {

namespace visitor_pass_detail {

// The name a spelling of a type gives without its scopes and template arguments: "LocalBufferReuseN" for
// "krel::passes::LocalBufferReuseN<krel::math::tensor::ConvNode, ...>", "Inner" for "Outer<int>::Inner".
// Scopes inside an argument list do not count.
constexpr std::string_view unqualified_name(std::string_view qualified) {
    std::size_t start = 0;
    std::size_t depth = 0;
    for (std::size_t k = 0; k < qualified.size(); ++k) {
        const char c = qualified[k];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (depth == 0 && c == ':' && k + 1 < qualified.size() && qualified[k + 1] == ':') {
            start = k + 2;
            ++k;
        }
    }
    const std::string_view last = qualified.substr(start);
    return last.substr(0, last.find('<'));
}

// The unqualified name of T, read from the compiler's own spelling of this function's signature
// ("... [with T = krel::passes::TaskletFusion; ...]" or "... [T = krel::passes::TaskletFusion]").
template <class T> constexpr std::string_view unqualified_type_name() {
    constexpr std::string_view signature = __PRETTY_FUNCTION__;
    constexpr std::string_view marker = "T = ";
    constexpr std::size_t begin = signature.find(marker) + marker.size();
    constexpr std::size_t end = signature.find_first_of(";]", begin);
    return unqualified_name(signature.substr(begin, end - begin));
}

}  // namespace visitor_pass_detail

// T: a structured visitor constructible from (StructuredKRELBuilder&, AnalysisManager&) with a visit()
// returning bool.
template <class T> class VisitorPass : public Pass {
public:
    std::string name() const override { return std::string(visitor_pass_detail::unqualified_type_name<T>()); }

    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override {
        T visitor(builder, analysis_manager);
        return visitor.visit();
    }
    using Pass::run_pass;
};

}  // namespace krel::passes
