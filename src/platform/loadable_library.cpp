#include "platform/loadable_library.hpp"

#include <dlfcn.h>

#include <string>

namespace zorla::platform {

Result<void*> load_library_symbol(const std::filesystem::path& file, const char* name) {
    // The handle is never closed: the library's code may run until the end.
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        return Error::message("cannot load " + file.string() + ": " + (reason != nullptr ? reason : "unknown error"));
    }
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) return Error::message(file.string() + " has no " + name);
    return symbol;
}

}  // namespace zorla::platform
