#include "frame/sentry_client.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "frame/curl_loader.hpp"
#include "frame/log.hpp"
#include "frame/version.hpp"

namespace ferry::sentry {
namespace {

using nlohmann::json;

constexpr const char* kClientName = "ferry/" FERRY_VERSION;

// Texts from the outside (error messages, watchdog values) may hold any bytes; the
// event must still be valid JSON, so bad UTF-8 becomes U+FFFD instead of an exception.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string utcNow() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(millis));
  return buf;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Error dsnError(std::string_view why) { return Error{"invalid DSN: " + std::string(why)}; }

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  // Such a DSN would parse, but its upload address could never be requested.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return dsnError("blank or control character");
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return dsnError("missing scheme");
  for (char c : text.substr(0, sep)) dsn.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (dsn.scheme != "http" && dsn.scheme != "https") return dsnError("scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return dsnError("missing public key");
  std::string_view user = authority.substr(0, at);
  dsn.publicKey = std::string(user.substr(0, user.find(':')));
  if (dsn.publicKey.empty()) return dsnError("missing public key");

  std::string_view hostPort = authority.substr(at + 1);
  std::string_view portText;
  if (!hostPort.empty() && hostPort.front() == '[') {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return dsnError("unterminated IPv6 host");
    dsn.host = std::string(hostPort.substr(0, close + 1));
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return dsnError("invalid host");
      portText = after.substr(1);
      if (portText.empty()) return dsnError("invalid port");
    }
  } else {
    std::size_t colon = hostPort.find(':');
    dsn.host = std::string(hostPort.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = hostPort.substr(colon + 1);
      if (portText.empty()) return dsnError("invalid port");
    }
  }
  if (dsn.host.empty() || dsn.host == "[]") return dsnError("missing host");
  if (!portText.empty()) {
    if (!allDigits(portText) || portText.size() > 5) return dsnError("invalid port");
    int port = std::stoi(std::string(portText));
    if (port < 1 || port > 65535) return dsnError("invalid port");
    dsn.port = port;
  }

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return dsnError("missing project id");
  std::string_view project = path.substr(last + 1);
  if (!allDigits(project)) return dsnError("project id must be decimal digits");
  dsn.projectId = std::string(project);
  dsn.pathPrefix = std::string(path.substr(0, last));
  return dsn;
}

std::string Dsn::EnvelopeUrl() const {
  std::string url = scheme + "://" + host;
  if (port != 0) url += ":" + std::to_string(port);
  return url + pathPrefix + "/api/" + projectId + "/envelope/";
}

std::string Dsn::AuthHeader() const {
  return std::string("Sentry sentry_version=7, sentry_client=") + kClientName + ", sentry_key=" + publicKey;
}

const curl::Api* EnsureCurl(std::string* error) { return curl::Load(error); }

std::string NewEventId() {
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::uint64_t hi = rng(), lo = rng();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                              // version 4
  lo = (lo & ~(0xC000ULL << 48)) | (0x8000ULL << 48);              // RFC 4122 variant
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(hi),
                static_cast<unsigned long long>(lo));
  return buf;
}

// ---------------------------------------------------------------------------------------

// The sender's libcurl state. The library is loaded and the multi handle made by the
// sender on its first upload, so an enabled client that never reports costs nothing.
struct Client::Transfer {
  const curl::Api* api = nullptr;
  std::atomic<CURLM*> multi{nullptr};
  std::atomic<bool> abort{false};
  bool loadTried = false;  // sender only
};

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  if (options.dsn.empty()) return std::shared_ptr<Client>(new Client(std::move(options), Dsn{}, false));
  Result<Dsn> dsn = ParseDsn(options.dsn);
  if (!dsn) return Error{dsn.error()};
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(dsn.value()), true));
}

Client::Client(ClientOptions options, Dsn dsn, bool enabled)
    : options_(std::move(options)), dsn_(std::move(dsn)), enabled_(enabled) {
  if (!enabled_) return;
  transfer_ = std::make_unique<Transfer>();
  sender_ = std::thread([this] { run(); });
}

Client::~Client() {
  if (!enabled_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  transfer_->abort = true;
  // The sender publishes its handle before it first polls and checks abort after every
  // poll, so a handle made after this load is never waited on.
  if (CURLM* multi = transfer_->multi.load()) transfer_->api->multiWakeup(multi);
  sender_.join();
  if (CURLM* multi = transfer_->multi.load()) transfer_->api->multiCleanup(multi);
}

void Client::SetScope(Scope scope) {
  std::lock_guard lock(mutex_);
  scope_ = std::move(scope);
}

std::string Client::BuildEvent(std::string_view eventId, std::string_view type, std::string_view message) const {
  json event = {
      {"event_id", eventId},
      {"timestamp", utcNow()},
      {"platform", "native"},
      {"level", "error"},
      {"release", options_.release},
      {"sdk", {{"name", "ferry"}, {"version", FERRY_VERSION}}},
      {"exception", {{"values", json::array({{{"type", type}, {"value", message}}})}}},
  };
  if (!options_.environment.empty()) event["environment"] = options_.environment;
  std::lock_guard lock(mutex_);
  if (!scope_.userId.empty()) event["user"] = {{"id", scope_.userId}};
  if (!scope_.tags.empty()) event["tags"] = scope_.tags;
  return dump(event);
}

std::string Client::BuildEnvelope(std::string_view eventId, std::string_view event) {
  std::string out = dump(json{{"event_id", eventId}, {"sent_at", utcNow()}});
  out += '\n';
  out += dump(json{{"type", "event"}, {"length", event.size()}});
  out += '\n';
  out += event;
  out += '\n';
  return out;
}

std::string Client::CaptureError(std::string_view type, std::string_view message) {
  if (!enabled_) return {};
  std::string id = NewEventId();
  std::string envelope = BuildEnvelope(id, BuildEvent(id, type, message));
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return {};
    if (queue_.size() >= options_.queueCapacity) {
      ++stats_.dropped;
      return {};
    }
    queue_.push_back(std::move(envelope));
    ++stats_.queued;
  }
  changed_.notify_all();
  return id;
}

bool Client::Flush(std::chrono::milliseconds limit) {
  if (!enabled_) return true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  const std::uint64_t target = stats_.queued;
  return changed_.wait_until(lock, deadline, [&] { return handled_ >= target || stopping_; }) &&
         handled_ >= target;
}

ClientStats Client::Stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void Client::run() {
  while (true) {
    std::string envelope;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      envelope = std::move(queue_.front());
      queue_.pop_front();
    }
    bool ok = upload(envelope);
    {
      std::lock_guard lock(mutex_);
      ++(ok ? stats_.sent : stats_.failed);
      ++handled_;
    }
    changed_.notify_all();
  }
}

// One POST through the multi interface, so that the destructor can wake the poll and
// abandon the transfer at once instead of waiting out its time limit.
bool Client::upload(const std::string& envelope) {
  Transfer& t = *transfer_;
  if (!t.loadTried) {
    t.loadTried = true;
    std::string why;
    t.api = EnsureCurl(&why);
    if (t.api == nullptr) {
      log::Warningf("Error reports cannot be sent: %s\n", why.c_str());
    } else {
      t.multi = t.api->multiInit();
    }
  }
  if (t.api == nullptr) return false;
  const curl::Api& api = *t.api;
  CURL* easy = api.easyInit();
  if (easy == nullptr) return false;
  std::string url = dsn_.EnvelopeUrl();
  std::string auth = "X-Sentry-Auth: " + dsn_.AuthHeader();
  curl_slist* headers = nullptr;
  headers = api.slistAppend(headers, "Content-Type: application/x-sentry-envelope");
  headers = api.slistAppend(headers, auth.c_str());
  headers = api.slistAppend(headers, "Expect:");
  long timeout = static_cast<long>(options_.requestTimeout.count());
  api.easySetopt(easy, CURLOPT_URL, url.c_str());
  api.easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easySetopt(easy, CURLOPT_HTTPHEADER, headers);
  api.easySetopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(envelope.size()));
  api.easySetopt(easy, CURLOPT_POSTFIELDS, envelope.data());
  api.easySetopt(easy, CURLOPT_TIMEOUT_MS, timeout);
  api.easySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout);
  api.easySetopt(easy, CURLOPT_WRITEFUNCTION, &discard);

  CURLM* multi = t.multi.load();
  bool done = false;
  CURLcode result = CURLE_FAILED_INIT;
  if (multi != nullptr && api.multiAddHandle(multi, easy) == CURLM_OK) {
    int running = 1;
    while (!t.abort) {
      if (api.multiPerform(multi, &running) != CURLM_OK) break;
      if (running == 0) {
        done = true;
        break;
      }
      api.multiPoll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = api.multiInfoRead(multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    api.multiRemoveHandle(multi, easy);
  }
  long status = 0;
  api.easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  api.easyCleanup(easy);
  api.slistFreeAll(headers);
  return done && result == CURLE_OK && status >= 200 && status < 300;
}

}  // namespace ferry::sentry
