// What the import of vexo._krel does besides binding: the interpreter check of the entry function,
// the filling of the process-wide registries and the logging translator for escaping C++ exceptions.
// None of it needs an interpreter, so it lives in a library of its own that unit tests link as well.
#pragma once

#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace krel::python {

// The ImportError text for an interpreter whose version string (Py_GetVersion()) is not 3.11, or
// nothing when it is. "3.11" must be followed by something other than a digit, so 3.110 is refused.
std::optional<std::string> interpreter_version_mismatch(std::string_view version);

// The registrations of the start-up sequence, in their fixed order. Running it again (a second
// interpreter, a retried import) changes nothing: the first registration of every key wins.
void fill_plugin_registries();

// The module's exception translator. A std::exception is written to out as one record
// ("Uncaught exception: '<what>'", then ", trace:" and the frames recorded at its throw when there
// are any) and rethrown for the translators that turn it into a Python exception; anything else
// passes on unwritten.
void log_uncaught_exception(std::exception_ptr exception, std::ostream& out);

}  // namespace krel::python
