/*
 * Edits the tables of a function under construction: containers with their types, arguments,
 * externals and linkage, structures, assumptions about symbols, and the element counter. Names
 * given to containers pass through `check_name` before they are stored, and `check_function_name`
 * adds the limits of names that become files and C functions. Both rest on `name_problem`, which
 * tests a name against character rules and fixed word lists and returns the end of an error
 * sentence. The tables refer to each other by container name, so adding, removing and renaming
 * must keep them in step. Refusals are thrown as `InvalidKRELException`, in most methods before a
 * table changes.
 */
#include "krel/builder/function_builder.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>

#include "krel/ir/exceptions.h"
#include "krel/symbolic/assumptions.h"

namespace krel::builder {

namespace {

// The characters refused by name first, in the order in which they are looked for: a name holding
// several gets the message of the earliest row, wherever the characters stand in the name.
struct RefusedCharacter {
    // Looked for anywhere in the name, not only at its start.
    char character;
    // Begins with a space because it is appended directly to the name in the message.
    const char* suffix;
};

// This table decides the wording and which problem is named first, not what is allowed: other
// characters such as '#' are refused later by `is_identifier_character`. For "a b.c" the message
// speaks of the dot, since its row comes before the space.
constexpr RefusedCharacter refused_characters[] = {
    {'.', " contains a dot"},           {' ', " contains a space"},       {'(', " contains a parenthesis"},
    {')', " contains a parenthesis"},   {'[', " contains a bracket"},     {']', " contains a bracket"},
    {'*', " contains a star"},          {'&', " contains an ampersand"},  {'!', " contains a bang"},
    {'~', " contains a tilde"},         {'`', " contains a backtick"},    {'"', " contains a quote"},
    {'\'', " contains a single quote"}, {';', " contains a semicolon"},   {':', " contains a colon"},
    {',', " contains a comma"},         {'=', " contains an equal sign"}, {'+', " contains a plus sign"},
    {'-', " contains a minus sign"},    {'/', " contains a slash"},       {'%', " contains a percent sign"},
    {'^', " contains a caret"},         {'|', " contains a pipe"},
};

// Names that the expression parser reads as constants (True, False, oo, zoo, nan) or maps to integers
// (true, false), and the null-pointer spellings that no symbol may take: a container of such a name would
// turn into something else when its uses are read back.
constexpr const char* reserved_names[] = {"True", "False", "oo",   "zoo",  "nan",
                                          "true", "false", "null", "NULL", "nullptr"};

// The keywords of C (to C23) and C++ (to C++20), alternative operator tokens included: a container,
// connector or loop variable of such a name could never compile as a variable of generated code.
constexpr std::string_view keywords[] = {
    "_Alignas",
    "_Alignof",
    "_Atomic",
    "_BitInt",
    "_Bool",
    "_Complex",
    "_Decimal128",
    "_Decimal32",
    "_Decimal64",
    "_Generic",
    "_Imaginary",
    "_Noreturn",
    "_Static_assert",
    "_Thread_local",
    "alignas",
    "alignof",
    "and",
    "and_eq",
    "asm",
    "auto",
    "bitand",
    "bitor",
    "bool",
    "break",
    "case",
    "catch",
    "char",
    "char16_t",
    "char32_t",
    "char8_t",
    "class",
    "co_await",
    "co_return",
    "co_yield",
    "compl",
    "concept",
    "const",
    "const_cast",
    "consteval",
    "constexpr",
    "constinit",
    "continue",
    "decltype",
    "default",
    "delete",
    "do",
    "double",
    "dynamic_cast",
    "else",
    "enum",
    "explicit",
    "export",
    "extern",
    "false",
    "float",
    "for",
    "friend",
    "goto",
    "if",
    "inline",
    "int",
    "long",
    "mutable",
    "namespace",
    "new",
    "noexcept",
    "not",
    "not_eq",
    "nullptr",
    "operator",
    "or",
    "or_eq",
    "private",
    "protected",
    "public",
    "register",
    "reinterpret_cast",
    "requires",
    "restrict",
    "return",
    "short",
    "signed",
    "sizeof",
    "static",
    "static_assert",
    "static_cast",
    "struct",
    "switch",
    "template",
    "this",
    "thread_local",
    "throw",
    "true",
    "try",
    "typedef",
    "typeid",
    "typename",
    "typeof",
    "typeof_unqual",
    "union",
    "unsigned",
    "using",
    "virtual",
    "void",
    "volatile",
    "wchar_t",
    "while",
    "xor",
    "xor_eq",
};

// Names of the C library that generated code prints inside a function: the types and limits of its
// declarations and casts, the functions it calls and the namespace it qualifies. A container, connector
// or loop variable of such a name would hide the library's meaning from the code printed after it.
constexpr std::string_view generated_code_names[] = {
    "INFINITY",
    "INT16_MAX",
    "INT16_MIN",
    "INT32_MAX",
    "INT32_MIN",
    "INT64_MAX",
    "INT64_MIN",
    "INT8_MAX",
    "INT8_MIN",
    "NAN",
    "SIZE_MAX",
    "UINT16_MAX",
    "UINT32_MAX",
    "UINT64_MAX",
    "UINT8_MAX",
    "abort",
    "alloca",
    "assert",
    "calloc",
    "fprintf",
    "free",
    "int16_t",
    "int32_t",
    "int64_t",
    "int8_t",
    "intptr_t",
    "isinf",
    "isnan",
    "malloc",
    "memcpy",
    "memmove",
    "memset",
    "omp_get_max_threads",
    "omp_get_num_threads",
    "omp_get_thread_num",
    "printf",
    "ptrdiff_t",
    "size_t",
    "stderr",
    "std",
    "uint16_t",
    "uint32_t",
    "uint64_t",
    "uint8_t",
    "uintptr_t",
};

// Functions that the headers generated code includes declare with C linkage (the C math functions
// also with the suffixes f and l): a program of such a name would be a second, conflicting declaration.
constexpr std::string_view library_functions[] = {
    "aligned_alloc",
    "atexit",
    "atof",
    "atoi",
    "atol",
    "atoll",
    "bsearch",
    "exit",
    "fclose",
    "feof",
    "ferror",
    "fflush",
    "fgetc",
    "fgets",
    "fopen",
    "fputc",
    "fputs",
    "fread",
    "freopen",
    "fscanf",
    "fseek",
    "ftell",
    "fwrite",
    "getc",
    "getchar",
    "getenv",
    "labs",
    "llabs",
    "malloc_usable_size",
    "memalign",
    "memchr",
    "memcmp",
    "perror",
    "posix_memalign",
    "putc",
    "putchar",
    "puts",
    "qsort",
    "rand",
    "realloc",
    "remove",
    "rename",
    "rewind",
    "scanf",
    "snprintf",
    "sprintf",
    "srand",
    "sscanf",
    "strcat",
    "strchr",
    "strcmp",
    "strcpy",
    "strdup",
    "strerror",
    "strlen",
    "strncat",
    "strncmp",
    "strncpy",
    "strrchr",
    "strstr",
    "strtod",
    "strtok",
    "strtol",
    "strtoll",
    "strtoul",
    "strtoull",
    "system",
    "tmpfile",
    "ungetc",
    "valloc",
    "vfprintf",
    "vprintf",
    "vsnprintf",
    "vsprintf",
    "basename",
    "bcmp",
    "bcopy",
    "bzero",
    "div",
    "drem",
    "ffs",
    "finite",
    "gamma",
    "getline",
    "index",
    "ldiv",
    "memmem",
    "mempcpy",
    "mkstemp",
    "mktemp",
    "pclose",
    "popen",
    "putenv",
    "random",
    "realpath",
    "rindex",
    "setenv",
    "significand",
    "srandom",
    "stpcpy",
    "strcasecmp",
    "strncasecmp",
    "strndup",
    "strnlen",
    "strsep",
    "unsetenv",
};
// Base names only; `is_library_function` derives the f and l forms, so "sinf" and "sinl" need no
// row. Names that themselves end in f or l, such as "modf" and "ceil", are found whole.
constexpr std::string_view math_functions[] = {
    "abs",       "acos",      "acosh",      "asin",  "asinh",     "atan",   "atan2",  "atanh",  "cbrt",
    "ceil",      "copysign",  "cos",        "cosh",  "erf",       "erfc",   "exp",    "exp10",  "exp2",
    "expm1",     "fabs",      "fdim",       "floor", "fma",       "fmax",   "fmin",   "fmod",   "frexp",
    "hypot",     "ilogb",     "j0",         "j1",    "jn",        "ldexp",  "lgamma", "llrint", "llround",
    "log",       "log10",     "log1p",      "log2",  "logb",      "lrint",  "lround", "modf",   "nan",
    "nearbyint", "nextafter", "nexttoward", "pow",   "remainder", "remquo", "rint",   "round",  "scalbln",
    "scalbn",    "sin",       "sinh",       "sqrt",  "tan",       "tanh",   "tgamma", "trunc",  "y0",
    "y1",        "yn",
};

// Searches from front to back, so the lists need not be sorted and a new name may go anywhere in
// them.
bool is_listed(std::string_view name, const auto& names) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Takes "sinf" by stripping the f and finding "sin" among the math functions. The suffix rule does
// not apply to the other list: "exitf" is not refused.
bool is_library_function(std::string_view name) {
    if (is_listed(name, library_functions) || is_listed(name, math_functions)) {
        return true;
    }
    // The test for an empty name must come first, because `back` on an empty view is undefined.
    const bool suffixed = !name.empty() && (name.back() == 'f' || name.back() == 'l');
    return suffixed && is_listed(name.substr(0, name.size() - 1), math_functions);
}

// Takes an unsigned byte: as a signed char, a byte from 0x80 up would be negative and fail the
// first test. Such bytes are accepted one by one, so letters outside ASCII pass in UTF-8, without
// a check that the sequence is well formed.
bool is_identifier_character(unsigned char c) {
    return c >= 0x80 || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
}

// The run-time library's macros spell the prefix in capitals.
bool has_generated_name_prefix(const std::string& name) {
    // Keeps the loop below from reading past the end of a shorter name.
    if (name.size() < generated_name_prefix.size()) {
        return false;
    }
    for (std::size_t k = 0; k < generated_name_prefix.size(); ++k) {
        const char c = name[k];
        // Only the name is folded to lower case, so the prefix constant must itself be written in
        // lower case to match. Any mix of capitals in the name is caught.
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != generated_name_prefix[k]) {
            return false;
        }
    }
    return true;
}

// Called for a character that is not allowed in identifiers. Control characters are shown by their
// code, a tab as 0x09, so that they do not garble the message.
std::string describe(unsigned char c) {
    if (c < 0x20 || c == 0x7f) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned>(c));
        return " contains the control character " + std::string(code);
    }
    return " contains the character '" + std::string(1, static_cast<char>(c)) + "'";
}

std::string container_missing(const std::string& name) {
    return "Container " + name + " does not exist";
}

std::string container_taken(const std::string& name) {
    return "Container " + name + " already exists";
}

// The type is stored as its own clone; a name in use is refused before anything changes.
types::IType& store_container(std::unordered_map<std::string, std::unique_ptr<types::IType>>& containers,
                              const std::string& name, const types::IType& type) {
    // Inserting first makes a single lookup serve both as the test for a duplicate and as the
    // place to store.
    auto [entry, inserted] = containers.try_emplace(name, nullptr);
    if (!inserted) {
        fail<InvalidKRELException>(container_taken(name));
    }
    entry->second = type.clone();
    // The reference is to the heap object, not to the map's slot, so it survives later insertions
    // and rehashing. It ends when the container is removed or its type is replaced.
    return *entry->second;
}

// Why name cannot stand as an identifier in generated code, as the end of a sentence that begins with
// the name; empty when it can.
std::string name_problem(const std::string& name) {
    // The order of the tests decides the message when a name has several problems: "1a-b" is
    // reported for its minus sign, not for its leading digit.
    for (const auto& refused : refused_characters) {
        if (name.find(refused.character) != std::string::npos) {
            return refused.suffix;
        }
    }
    // Must precede the call of `front` below, which needs at least one character.
    if (name.empty()) {
        return " is empty";
    }
    for (const char c : name) {
        if (!is_identifier_character(static_cast<unsigned char>(c))) {
            return describe(static_cast<unsigned char>(c));
        }
    }
    if (name.front() >= '0' && name.front() <= '9') {
        return " begins with a digit";
    }
    // Comes before the keyword test, so "true", "false" and "nullptr", which stand in both lists,
    // are reported as reserved.
    if (std::find(std::begin(reserved_names), std::end(reserved_names), name) != std::end(reserved_names)) {
        return " is reserved";
    }
    if (is_keyword(name)) {
        return " is a keyword";
    }
    if (is_listed(name, generated_code_names)) {
        return " is reserved: generated code uses it from the C library";
    }
    if (has_generated_name_prefix(name)) {
        return " begins with the reserved prefix " + std::string(generated_name_prefix);
    }
    return {};
}

}  // namespace

void check_name(const std::string& name, const char* kind) {
    const std::string problem = name_problem(name);
    if (!problem.empty()) {
        fail<InvalidKRELException>(std::string(kind) + " name " + name + problem);
    }
}

void check_function_name(const std::string& name, const char* kind) {
    // The library is written as lib<name>.so, beside <name>.h and <name>.cpp: a file name holds 255 bytes.
    constexpr std::size_t longest = 255 - 6;
    // Tested first, so that a huge name is cut to 40 characters in the message instead of being
    // repeated whole. With lib and .so taking 6 bytes, 249 bytes pass and 250 do not; `size`
    // counts bytes, as file names do.
    if (name.size() > longest) {
        fail<InvalidKRELException>(std::string(kind) + " name " + name.substr(0, 40) + "... of " +
                                   std::to_string(name.size()) + " characters is longer than " +
                                   std::to_string(longest) +
                                   ": the library file lib<name>.so it names must "
                                   "fit a file name of 255 bytes");
    }
    check_name(name, kind);
    // Not part of `check_name`, so a container may be called main; the same holds for the library
    // functions below.
    if (name == "main") {
        fail<InvalidKRELException>(std::string(kind) + " name main is reserved");
    }
    if (is_library_function(name)) {
        fail<InvalidKRELException>(std::string(kind) + " name " + name +
                                   " is reserved: the C library headers of generated code declare it");
    }
}

// Case matters: "If" is not a keyword.
bool is_keyword(std::string_view name) {
    return std::find(std::begin(keywords), std::end(keywords), name) != std::end(keywords);
}

// A batch of one, so single ids and batches draw on the same counter and the same limit.
std::size_t FunctionBuilder::new_element_id() const {
    return new_element_id_batch(1);
}

// Reserves n consecutive ids and returns the first. The counter holds the last id handed out: at
// 7, a batch of 3 returns 8, covers 8 to 10 and leaves the counter at 10. A batch of 0 returns the
// next id without reserving it.
std::size_t FunctionBuilder::new_element_id_batch(std::size_t n) const {
    const std::uint64_t counter = function().element_counter_;
    // Written as a subtraction because counter + n could overflow for a large n. It cannot wrap
    // below zero as long as the counter stays within the limit, which this method and
    // `set_element_counter` keep.
    if (n > largest_element_id - counter) {
        fail<InvalidKRELException>("Element counter " + std::to_string(counter) + " of function " +
                                   function().name() + " cannot hand out " + std::to_string(n) +
                                   " more ids: ids above " + std::to_string(largest_element_id) +
                                   " would repeat ids in use");
    }
    function().element_counter_ = counter + n;
    return counter + 1;
}

// The value is the last id taken, so the next one handed out is value + 1. The largest id itself
// is accepted; after it, every request for a new id fails. A value below ids in use would hand
// those out again.
void FunctionBuilder::set_element_counter(std::size_t value) {
    if (value > largest_element_id) {
        fail<InvalidKRELException>("Element counter " + std::to_string(value) + " of function " +
                                   function().name() + " is above the largest element id " +
                                   std::to_string(largest_element_id));
    }
    function().element_counter_ = value;
}

void FunctionBuilder::set_return_type(const types::IType& type) const {
    // The function owns a clone, so the caller's type may go out of scope. The previous return
    // type is destroyed, and references to it end here.
    function().return_type_ = type.clone();
}

void FunctionBuilder::copy_assumptions(const Function& source) const {
    // Replaces the whole set: facts recorded here before are dropped, not merged with those of the
    // source.
    function().assumptions_ = source.assumptions();
}

void FunctionBuilder::update_tasklet(data_flow::Tasklet& tasklet, data_flow::TaskletCode code) {
    // Changes the tasklet in place, so references to it stay valid.
    tasklet.code_ = code;
}

// Checks everything first, then stores the type, enters the name as an argument or external, and
// records first facts for a symbol. With neither flag set the name goes into neither list.
const types::IType& FunctionBuilder::add_container(const std::string& name, const types::IType& type,
                                                   bool is_argument, bool is_external) const {
    if (type.type_id() == types::TypeID::Tensor) {
        throw InvalidKRELException(
            "Tensor types are virtual types, add a pointer instead and use the tensor type on memlets");
    }
    if (is_argument && is_external) {
        throw InvalidKRELException("Container " + name + " cannot be both an argument and an external");
    }
    check_name(name);
    Function& f = function();
    if (f.exists(name)) {
        fail<InvalidKRELException>(container_taken(name));
    }
    // Made before anything is stored, so that a symbol the symbolic layer refuses changes nothing.
    symbolic::Symbol symbol;
    if (type.is_symbol()) {
        symbol = symbolic::symbol(name);
    }
    types::IType& stored = store_container(f.containers_, name, type);
    if (is_argument) {
        // Arguments keep the order in which they are added.
        f.arguments_.push_back(name);
    } else if (is_external) {
        f.externals_.push_back(name);
        f.linkage_types_[name] = LinkageType_External;
    }
    // Facts already held for the symbol are kept, for example those brought by `copy_assumptions`
    // before the container was added. A type that is no symbol leaves the symbol null and gets no
    // facts.
    if (!symbol.is_null() && !f.has_assumption(symbol)) {
        f.assumptions_.emplace(symbol, symbolic::Assumption::create(symbol, type));
    }
    return stored;
}

// The variant for a chosen linkage; `add_container` with `is_external` always records
// `LinkageType_External`. No assumption is created here.
const types::IType& FunctionBuilder::add_external(const std::string& name, const types::IType& type,
                                                  LinkageType linkage) const {
    check_name(name);
    Function& f = function();
    types::IType& stored = store_container(f.containers_, name, type);
    f.externals_.push_back(name);
    f.linkage_types_[name] = linkage;
    return stored;
}

// Only transient containers can be removed, so the argument, external and linkage lists need no
// update.
void FunctionBuilder::remove_container(const std::string& name) const {
    Function& f = function();
    if (!f.is_transient(name)) {
        throw InvalidKRELException("Container " + name + " is not transient");
    }
    const auto entry = f.containers_.find(name);
    if (entry == f.containers_.end()) {
        fail<InvalidKRELException>(container_missing(name));
    }
    // Refers into the entry, so the type must be examined before the erase below destroys it.
    const types::IType& type = *entry->second;
    if (type.type_id() == types::TypeID::Scalar && type.is_symbol()) {
        f.assumptions_.erase(symbolic::symbol(name));
    }
    f.containers_.erase(entry);
}

void FunctionBuilder::change_type(const std::string& name, const types::IType& type) const {
    Function& f = function();
    const auto entry = f.containers_.find(name);
    if (entry == f.containers_.end()) {
        fail<InvalidKRELException>(container_missing(name));
    }
    // The clone is made before the old type is released, so passing the container's own current
    // type works. References obtained earlier from `add_container` end here.
    entry->second = type.clone();
}

// Moves the container's type to the new name, then renames it in the lists and in the assumptions.
// The tests and both symbols come first, so a refused name leaves the function as it was.
void FunctionBuilder::rename_container(const std::string& old_name, const std::string& new_name) const {
    Function& f = function();
    const auto entry = f.containers_.find(old_name);
    if (entry == f.containers_.end()) {
        fail<InvalidKRELException>(container_missing(old_name));
    }
    // Returns before the name check and the test for a taken name, which would otherwise refuse
    // the container's own name.
    if (old_name == new_name) {
        return;
    }
    check_name(new_name);
    if (f.exists(new_name)) {
        fail<InvalidKRELException>(container_taken(new_name));
    }
    const symbolic::Symbol old_symbol = symbolic::symbol(old_name);
    const symbolic::Symbol new_symbol = symbolic::symbol(new_name);

    // The type is moved out before its entry is erased. The object itself stays the same, so
    // references to it survive the rename.
    std::unique_ptr<types::IType> type = std::move(entry->second);
    f.containers_.erase(entry);
    f.containers_.emplace(new_name, std::move(type));
    // Replaces in place, which keeps the argument's position; for a container that is no argument
    // nothing matches.
    std::replace(f.arguments_.begin(), f.arguments_.end(), old_name, new_name);
    if (f.is_external(old_name)) {
        std::replace(f.externals_.begin(), f.externals_.end(), old_name, new_name);
        const auto linkage = f.linkage_types_.find(old_name);
        if (linkage != f.linkage_types_.end()) {
            // Copied before the erase, which makes the iterator invalid.
            const LinkageType value = linkage->second;
            f.linkage_types_.erase(linkage);
            f.linkage_types_[new_name] = value;
        }
    }
    // The container's facts follow it, constraints included, and every other fact that mentions the old
    // symbol now mentions the new one: a later container of the old name starts without stale facts.
    symbolic::substitute(f.assumptions_, symbolic::ExpressionMap{{old_symbol, new_symbol}});
}

// Tries prefix0, prefix1 and so on: with "i0" and "i1" taken, the prefix "i" gives "i2". Nothing
// is reserved, so a second call before the name is added returns the same one. The prefix is not
// checked; an empty one gives a name of digits, which `check_name` refuses.
std::string FunctionBuilder::find_new_name(std::string prefix) const {
    const Function& f = function();
    for (std::size_t counter = 0;; ++counter) {
        std::string candidate = prefix + std::to_string(counter);
        if (!f.exists(candidate)) {
            return candidate;
        }
    }
}

// The definition starts without members, and the caller fills it through the returned reference.
// The reference stays valid when further structures are added, because the map holds pointers.
types::StructureDefinition& FunctionBuilder::add_structure(const std::string& name, bool is_packed) const {
    Function& f = function();
    auto [entry, inserted] = f.structures_.try_emplace(name, nullptr);
    if (!inserted) {
        throw InvalidKRELException("Structure " + name + " already exists");
    }
    entry->second = std::make_unique<types::StructureDefinition>(name, is_packed);
    return *entry->second;
}

// Models a vector as a packed structure with `vector_size` equal members. The definition is made
// once for each pair of element type and size, and later calls only return a new type that refers
// to it by name.
std::unique_ptr<types::Structure> FunctionBuilder::create_vector_type(const types::Scalar& element_type,
                                                                      std::size_t vector_size) {
    // The element type enters the name as the number of its enum value: value 3 with 4 elements
    // ends in "3_4". The second underscore keeps pairs apart, as 1 and 12 would otherwise read
    // like 11 and 2.
    const std::string name = "__tavio_vec_" +
                             std::to_string(static_cast<std::int64_t>(element_type.primitive_type())) + "_" +
                             std::to_string(vector_size);
    if (function().structures_.find(name) == function().structures_.end()) {
        types::StructureDefinition& definition = add_structure(name, true);
        for (std::size_t i = 0; i < vector_size; ++i) {
            definition.add_member(element_type);
        }
    }
    return std::make_unique<types::Structure>(name);
}

// Rewrites the expression inside the return type, the container types and the structure
// definitions. Container names and assumptions stay as they are; `rename_container` is the method
// that changes those.
void FunctionBuilder::replace_symbols(symbolic::Expression old_expression,
                                      symbolic::Expression new_expression) {
    Function& f = function();
    f.return_type_->replace_symbols(old_expression, new_expression);
    for (auto& [name, type] : f.containers_) {
        type->replace_symbols(old_expression, new_expression);
    }
    for (auto& [name, definition] : f.structures_) {
        definition->replace_symbols(old_expression, new_expression);
    }
}

// Hands the whole map to each type in one call, rather than one call for each pair.
void FunctionBuilder::replace_symbols(const symbolic::ExpressionMap& replacements) {
    Function& f = function();
    f.return_type_->replace_symbols(replacements);
    for (auto& [name, type] : f.containers_) {
        type->replace_symbols(replacements);
    }
    for (auto& [name, definition] : f.structures_) {
        definition->replace_symbols(replacements);
    }
}

}  // namespace krel::builder
