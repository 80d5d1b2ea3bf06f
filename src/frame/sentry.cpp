#include "frame/sentry.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "frame/log.hpp"
#include "frame/http_get.hpp"

namespace ferry::sentry {
namespace {

using nlohmann::json;

struct Current {
  std::mutex mutex;
  std::shared_ptr<Client> client;
};

// Destroyed on a normal exit, which stops the sender (aborting an upload in flight);
// log-fatal exits skip it along with every other clean-up.
Current& current() {
  static Current c;
  return c;
}

std::string envOr(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "text";
    default: return "number";
  }
}

}  // namespace

double TracesSampleRate(std::string_view environment) { return environment == "development" ? 1.0 : 0.0; }

Result<Identity> FetchIdentity(const std::string& watchdogAddress) {
  Result<HttpReply> got = HttpGet(watchdogAddress + "/machine-id");
  if (!got) return Error{"Error getting machine-id: " + got.error()};
  long status = got->status;
  const std::string& body = got->body;
  if (status != 200) return Error{log::Sprintf("Error: received status code %ld", status)};

  json reply;
  try {
    reply = json::parse(body);
  } catch (const json::exception& e) {
    return Error{std::string("Error decoding response: ") + e.what()};
  }
  if (!reply.is_object())
    return Error{std::string("Error decoding response: expected an object of texts, got ") + kindOf(reply)};
  Identity id;
  for (const auto& [key, value] : reply.items()) {
    if (!value.is_string())
      return Error{"Error decoding response: value of \"" + key + "\" is " + kindOf(value) + ", not text"};
  }
  // A short or missing machine id is kept as it is: reports without a full user id are
  // still worth more than a process that refuses to start.
  id.machineId = reply.value("machineId", std::string{}).substr(0, 32);
  id.sessionId = reply.value("sessionId", std::string{});
  id.environment = envOr("NODE_ENV");
  return id;
}

void SentryInit(std::string_view appName, const std::vector<std::string>& identityArgs) {
  Identity id;
  if (identityArgs.size() == 3) {
    id = Identity{identityArgs[0], identityArgs[1], identityArgs[2]};
  } else {
    std::string address = envOr("WATCHDOG_ADDRESS");
    if (address.empty()) log::Fatal("WATCHDOG_ADDRESS environment variable not set");
    Result<Identity> fetched = FetchIdentity(address);
    if (!fetched) log::Fatal(fetched.error());
    id = std::move(fetched.value());
  }

  ClientOptions options;
  options.dsn = BuiltInDsn();
  options.release = kRelease;
  options.environment = id.environment;
  options.tracesSampleRate = TracesSampleRate(id.environment);
  Result<std::shared_ptr<Client>> client = Client::New(std::move(options));
  if (!client) log::Fatalf("sentry.Init: %s", client.error().c_str());

  Scope scope;
  scope.userId = id.machineId;
  scope.tags["app"] = std::string(appName);
  scope.tags["sessionid"] = id.sessionId;
  client.value()->SetScope(std::move(scope));

  std::shared_ptr<Client> previous;
  {
    std::lock_guard lock(current().mutex);
    previous = std::exchange(current().client, std::move(client.value()));
  }
}

void CaptureError(std::string_view message, std::string_view type) {
  if (std::shared_ptr<Client> client = CurrentClient()) client->CaptureError(type, message);
}

bool Flush(std::chrono::milliseconds limit) {
  std::shared_ptr<Client> client = CurrentClient();
  return client ? client->Flush(limit) : true;
}

std::shared_ptr<Client> CurrentClient() {
  std::lock_guard lock(current().mutex);
  return current().client;
}

}  // namespace ferry::sentry
