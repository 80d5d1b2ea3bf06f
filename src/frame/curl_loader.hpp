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
// functions without their "curl_" prefix, in lower camel case (easySetopt: curl_easy_setopt).
struct Api {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  void (*easyCleanup)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  CURLU* (*url)();
  CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*urlGet)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*urlCleanup)(CURLU*);
  const char* (*urlStrerror)(CURLUcode);
  void (*free)(void*);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  CURLM* (*multiInit)();
  CURLMcode (*multiAddHandle)(CURLM*, CURL*);
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*);
  CURLMcode (*multiPerform)(CURLM*, int*);
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multiWakeup)(CURLM*);
  CURLMsg* (*multiInfoRead)(CURLM*, int*);
  CURLMcode (*multiCleanup)(CURLM*);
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
