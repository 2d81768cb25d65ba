/*
 * Loads the system HTTP client library with dlopen at first use and fills a static table with the
 * functions this program calls, then runs the library's global initialisation. curl_library keeps
 * the outcome in a function-local static, so the load happens once and a failure stays null for
 * the life of the process.
 */
#include "platform/curl_library.hpp"

#include <dlfcn.h>

namespace zorla::platform {

namespace {

template <class F>
bool resolve(void* library, const char* name, F& function) {
    // dlsym returns void*, which is cast to the function pointer type of the matching table field.
    function = reinterpret_cast<F>(::dlsym(library, name));
    return function != nullptr;
}

const CurlLibrary* load() {
    // The handle is never closed: the library stays for the life of the
    // process, as a linked one would.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    // Static, so the returned pointer stays valid for the whole process.
    static CurlLibrary loaded{};
    CURLcode (*global_init)(long) = nullptr;
    // && stops at the first missing symbol; the partly filled table is then never handed out.
    const bool complete = resolve(library, "curl_global_init", global_init) &&
                          resolve(library, "curl_easy_init", loaded.easy_init) &&
                          resolve(library, "curl_easy_cleanup", loaded.easy_cleanup) &&
                          resolve(library, "curl_easy_setopt", loaded.easy_setopt) &&
                          resolve(library, "curl_easy_perform", loaded.easy_perform) &&
                          resolve(library, "curl_slist_append", loaded.slist_append) &&
                          resolve(library, "curl_slist_free_all", loaded.slist_free_all) &&
                          resolve(library, "curl_easy_getinfo", loaded.easy_getinfo) &&
                          resolve(library, "curl_easy_reset", loaded.easy_reset) &&
                          resolve(library, "curl_easy_strerror", loaded.easy_strerror);
    if (!complete || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &loaded;
}

}  // namespace

const CurlLibrary* curl_library() {
    // A function-local static is initialised once even under concurrent first calls; later calls
    // return the same pointer, null included.
    static const CurlLibrary* const library = load();
    return library;
}

}  // namespace zorla::platform
