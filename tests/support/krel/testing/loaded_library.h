// A generated shared library loaded into this process, and its entry functions looked up by name with
// the C signature the caller expects. Failures throw with the loader's own message, so a test, an example
// or a benchmark reports what went wrong wherever it runs.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace krel::testing {

// Whether the library's symbols serve the libraries loaded after it (a helper that a generated library
// links against by name) or stay its own.
enum class Symbols { Local, Global };

class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::filesystem::path& path, Symbols symbols = Symbols::Local)
        : handle_(dlopen(path.c_str(), RTLD_NOW | (symbols == Symbols::Global ? RTLD_GLOBAL : RTLD_LOCAL))) {
        if (handle_ == nullptr) {
            const char* reason = dlerror();
            throw std::runtime_error("cannot load " + path.string() + ": " +
                                     (reason != nullptr ? reason : "unknown"));
        }
    }
    ~LoadedLibrary() {
        // A library built with OpenMP leaves the run-time's worker threads behind; they are ended before
        // it is unloaded, since neither the threads nor the leak checker at exit can run code of an
        // unloaded library.
        using Pause = int (*)(int);
        constexpr int kOmpPauseHard = 2;
        if (auto* pause = reinterpret_cast<Pause>(dlsym(handle_, "omp_pause_resource_all"))) {
            pause(kOmpPauseHard);
        }
        dlclose(handle_);
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // The function of that name, called as `Function` (for instance `double(std::int64_t, double*)`).
    // The signature is the caller's promise: a library cannot tell it.
    template <class Function> Function* entry(const std::string& name) const {
        dlerror();
        void* symbol = dlsym(handle_, name.c_str());
        if (symbol == nullptr) {
            const char* reason = dlerror();
            throw std::runtime_error("no entry function " + name + ": " +
                                     (reason != nullptr ? reason : "null"));
        }
        return reinterpret_cast<Function*>(symbol);
    }

private:
    void* handle_;
};

}  // namespace krel::testing
