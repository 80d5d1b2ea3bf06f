#pragma once
// libcurl, loaded on first use instead of linked.
//
// libcurl and the TLS, Kerberos, LDAP and SSH libraries it pulls in make up most of a
// relay child's resident memory, yet a child normally never needs them: the watchdog is
// plain http on loopback (served by the built-in client) and error reports are off
// unless the build names a DSN. So the library is opened only when an https request or
// a report upload actually happens, and its absence is an error of that request, not of
// the process.
#include <curl/curl.h>

#include <string>

#include "core/result.hpp"

namespace ferry::curl {

// The entry points we use, resolved from the loaded library. Members are named after the
// functions without their "curl_" prefix.
struct Api {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  const char* (*url_strerror)(CURLUcode);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
};

// Opens the named library and resolves every entry point; no global set-up, no caching.
// Errors: "cannot load NAME: <loader's message>", "NAME has no curl_xxx".
Result<Api> Open(const char* soname);

// Opens "libcurl.so.4" and runs its global set-up, once per process (thread-safe). Null when
// the library or one of its entry points is missing; `error` then receives Open's
// reason. Every later call gives the same answer.
const Api* Load(std::string* error = nullptr);

// Whether this process has libcurl mapped, by whatever means; for tests and diagnostics.
bool Loaded();

}  // namespace ferry::curl
