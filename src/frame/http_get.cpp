#include "frame/http_get.hpp"

#include <algorithm>
#include <cstdlib>

#include "frame/curl_loader.hpp"
#include "frame/http_client.hpp"
#include "frame/log.hpp"

namespace ferry {
namespace {

constexpr long kMaxRedirects = 10;

struct CurlHandles {
  const curl::Api* api;
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  ~CurlHandles() {
    if (easy) api->easyCleanup(easy);
    if (url) api->urlCleanup(url);
  }
};

// Everything a reply chain brings through libcurl (header lines of every hop and the
// body), under the built-in client's bound.
struct Collector {
  std::string body;
  std::size_t total = 0;
  bool tooLarge = false;
  bool admit(std::size_t n) {
    total += n;
    tooLarge = tooLarge || total > http::kMaxReplyBytes;
    return !tooLarge;
  }
};

std::size_t collectBody(char* data, std::size_t size, std::size_t n, void* out) {
  auto* c = static_cast<Collector*>(out);
  if (!c->admit(size * n)) return 0;  // libcurl ends the transfer with a write error
  c->body.append(data, size * n);
  return size * n;
}

std::size_t countHeader(char*, std::size_t size, std::size_t n, void* out) {
  return static_cast<Collector*>(out)->admit(size * n) ? size * n : 0;
}

// The loopback test the proxy rule uses: the watchdog runs on this machine, and a proxy
// from the environment is never used for it, as the suite's other programs do.
bool isLoopback(std::string_view host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1" || host == "[::1]";
}

bool proxyConfigured() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// The libcurl path: https, proxies and URLs with credentials, which the built-in client
// leaves alone. Errors come without the "Get" prefix.
Result<HttpReply> curlGet(const std::string& url, long maxRedirects, http::Deadline deadline) {
  long leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (leftMs <= 0) return Error{"timed out after " + std::to_string(kRequestTimeout.count() / 1000) + " s"};
  std::string loadError;
  const curl::Api* api = curl::Load(&loadError);
  if (api == nullptr) return Error{loadError};
  CurlHandles h{api};
  h.url = api->url();
  h.easy = api->easyInit();
  if (!h.url || !h.easy) return Error{"out of memory"};
  // Parsed here with the scheme required, so an address without one is not guessed into
  // an http URL behind our back.
  if (CURLUcode rc = api->urlSet(h.url, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return Error{api->urlStrerror(rc)};
  char* hostPart = nullptr;
  api->urlGet(h.url, CURLUPART_HOST, &hostPart, 0);
  std::string host = hostPart ? hostPart : "";
  api->free(hostPart);

  Collector collected;
  char errbuf[CURL_ERROR_SIZE] = "";
  if (isLoopback(host)) api->easySetopt(h.easy, CURLOPT_PROXY, "");
  api->easySetopt(h.easy, CURLOPT_CURLU, h.url);
  api->easySetopt(h.easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easySetopt(h.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api->easySetopt(h.easy, CURLOPT_FOLLOWLOCATION, 1L);
  api->easySetopt(h.easy, CURLOPT_MAXREDIRS, maxRedirects);
  api->easySetopt(h.easy, CURLOPT_NOSIGNAL, 1L);
  api->easySetopt(h.easy, CURLOPT_ERRORBUFFER, errbuf);
  api->easySetopt(h.easy, CURLOPT_TIMEOUT_MS, leftMs);
  api->easySetopt(h.easy, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(leftMs, http::kConnectTimeout.count()));
  api->easySetopt(h.easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(http::kMaxReplyBytes));
  api->easySetopt(h.easy, CURLOPT_WRITEFUNCTION, &collectBody);
  api->easySetopt(h.easy, CURLOPT_WRITEDATA, &collected);
  api->easySetopt(h.easy, CURLOPT_HEADERFUNCTION, &countHeader);
  api->easySetopt(h.easy, CURLOPT_HEADERDATA, &collected);
  CURLcode rc = api->easyPerform(h.easy);
  if (collected.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return Error{"reply larger than " + std::to_string(http::kMaxReplyBytes) + " bytes"};
  if (rc != CURLE_OK) return Error{errbuf[0] ? errbuf : api->easyStrerror(rc)};
  HttpReply reply;
  api->easyGetinfo(h.easy, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(collected.body);
  return reply;
}

}  // namespace

Result<HttpReply> HttpGet(const std::string& url) {
  auto fail = [&](const std::string& why) { return Error{"Get \"" + url + "\": " + why}; };
  // One deadline for the whole chain of redirects, whichever client serves each hop.
  http::Deadline deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  std::string current = url;
  for (long hops = 0;; ++hops) {
    Result<http::Url> parsed = http::ParseUrl(current);
    if (!parsed) return fail(parsed.error());
    const http::Url& u = parsed.value();
    if (u.scheme != "http" || !u.userinfo.empty() || u.host.find('%') != std::string::npos ||
        (!isLoopback(u.host) && proxyConfigured())) {
      Result<HttpReply> reply = curlGet(current, kMaxRedirects - hops, deadline);
      if (!reply) return fail(reply.error());
      return reply;
    }
    Result<http::Response> r = http::GetOnce(u, deadline);
    if (!r) return fail(r.error());
    if (http::IsRedirect(r->status) && !r->location.empty()) {
      if (hops == kMaxRedirects) return fail(log::Sprintf("stopped after %ld redirects", kMaxRedirects));
      current = http::ResolveReference(u, r->location);
      continue;
    }
    return HttpReply{r->status, std::move(r->body)};
  }
}

}  // namespace ferry
