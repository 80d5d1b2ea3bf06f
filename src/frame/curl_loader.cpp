#include "frame/curl_loader.hpp"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

namespace ferry::curl {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct State {
  Api api{};
  std::string error;
  bool ok = false;
};

}  // namespace

Result<Api> Open(const char* soname) {
  // RTLD_LOCAL: nothing of ours resolves against it by accident. Never closed: handles
  // and the global set-up live until the process ends.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Error{std::string("cannot load ") + soname + ": " + (why ? why : "unknown error")};
  }
  Api api{};
  std::string missing;
  auto bind = [&](auto& slot, const char* name) {
    void* sym = ::dlsym(lib, name);
    if (sym == nullptr && missing.empty()) missing = name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
  bind(api.globalInit, "curl_global_init");
  bind(api.easyInit, "curl_easy_init");
  bind(api.easySetopt, "curl_easy_setopt");
  bind(api.easyPerform, "curl_easy_perform");
  bind(api.easyGetinfo, "curl_easy_getinfo");
  bind(api.easyCleanup, "curl_easy_cleanup");
  bind(api.easyStrerror, "curl_easy_strerror");
  bind(api.url, "curl_url");
  bind(api.urlSet, "curl_url_set");
  bind(api.urlGet, "curl_url_get");
  bind(api.urlCleanup, "curl_url_cleanup");
  bind(api.urlStrerror, "curl_url_strerror");
  bind(api.free, "curl_free");
  bind(api.slistAppend, "curl_slist_append");
  bind(api.slistFreeAll, "curl_slist_free_all");
  bind(api.multiInit, "curl_multi_init");
  bind(api.multiAddHandle, "curl_multi_add_handle");
  bind(api.multiRemoveHandle, "curl_multi_remove_handle");
  bind(api.multiPerform, "curl_multi_perform");
  bind(api.multiPoll, "curl_multi_poll");
  bind(api.multiWakeup, "curl_multi_wakeup");
  bind(api.multiInfoRead, "curl_multi_info_read");
  bind(api.multiCleanup, "curl_multi_cleanup");
  if (!missing.empty()) {
    ::dlclose(lib);
    return Error{std::string(soname) + " has no " + missing};
  }
  return api;
}

const Api* Load(std::string* error) {
  static State loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    Result<Api> api = Open(kLibrary);
    if (!api) {
      loaded.error = api.error();
      return;
    }
    loaded.api = api.value();
    if (CURLcode rc = loaded.api.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      loaded.error = std::string(kLibrary) + ": global set-up failed: " + loaded.api.easyStrerror(rc);
      return;
    }
    loaded.ok = true;
  });
  if (!loaded.ok) {
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

bool Loaded() {
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return false;
  ::dlclose(lib);  // only drops the reference NOLOAD added
  return true;
}

}  // namespace ferry::curl
