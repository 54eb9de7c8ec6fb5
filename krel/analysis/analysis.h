// The base of every analysis of a structured function. An analysis is built from the function alone,
// handed a copy of its manager's global symbol assumptions and then run with that manager, from which
// it may fetch the other analyses it needs.
#pragma once

#include <string>

#include "krel/symbolic/assumptions.h"

namespace krel {
class StructuredKREL;
}

namespace krel::analysis {

class AnalysisManager;

class Analysis {
public:
    explicit Analysis(StructuredKREL& krel);
    Analysis(const Analysis&) = delete;
    Analysis& operator=(const Analysis&) = delete;

    // Computes the analysis; it may be run again, each run starting afresh.
    virtual void run(AnalysisManager& manager) = 0;
    virtual ~Analysis();
    // The class name, which also names the analysis's statistics scope.
    virtual std::string name() const = 0;

protected:
    friend class AnalysisManager;

    StructuredKREL& krel_;
    // Empty unless the manager built the analysis: then a copy of the manager's table, set before run.
    symbolic::Assumptions assumptions_;
};

}  // namespace krel::analysis
