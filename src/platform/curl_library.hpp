#pragma once

// The HTTP client library, loaded on first use rather than linked. Every
// start of this program (the service, and for each run a job supervisor and
// a launcher) would otherwise pay for loading the library and its TLS,
// directory and authentication dependencies, though most processes never
// make a request.

#include <curl/curl.h>

#include <string>

namespace zorla::platform {

/// The functions this program calls, resolved from the loaded library.
struct CurlLibrary {
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_reset)(CURL*);
    const char* (*easy_strerror)(CURLcode);
};

/// Loads the library and initialises it once per process (thread-safe);
/// null when it cannot be loaded or initialised, and then on every later
/// call too.
const CurlLibrary* curl_library();

/// A header list of the library, freed with its owner.
class CurlHeaderList {
public:
    explicit CurlHeaderList(const CurlLibrary& curl) : m_curl(curl) {}
    ~CurlHeaderList() { m_curl.slist_free_all(m_list); }
    CurlHeaderList(const CurlHeaderList&) = delete;
    CurlHeaderList& operator=(const CurlHeaderList&) = delete;

    /// Appends one "Name: value" line; false when the library could not.
    bool add(const char* line) {
        curl_slist* grown = m_curl.slist_append(m_list, line);
        if (grown == nullptr) return false;
        m_list = grown;
        return true;
    }
    bool add(const std::string& line) { return add(line.c_str()); }
    curl_slist* get() const { return m_list; }

private:
    const CurlLibrary& m_curl;
    curl_slist* m_list = nullptr;
};

}  // namespace zorla::platform
