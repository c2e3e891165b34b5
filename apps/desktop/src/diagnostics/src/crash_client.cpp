#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "crash_client.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/json/codec.hpp"
#include "voxmerin/json/writer.hpp"

namespace voxmerin {
namespace {

constexpr std::size_t kQueueLimit = 64;

std::mutex g_client_mutex;
std::shared_ptr<CrashClient> g_client;

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

// What the sender thread works on. The thread shares it (never the client
// itself), so a sender that outlives the client's deadline touches nothing
// freed; `stopping` also cuts a transfer in progress short.
struct CrashClient::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> bodies;
  bool sending = false;
  bool stopping = false;
  std::atomic<bool> abort_transfer{false};
  std::string url;
  std::string auth_header;
};

namespace {

// libcurl's progress callback: a non-zero answer aborts the transfer.
int abort_when_stopping(void* queue, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(queue)->load() ? 1 : 0;
}

}  // namespace

CrashClient::CrashClient(CrashClientConfig config) : config_(std::move(config)), queue_(std::make_shared<Queue>()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  queue_->url = config_.dsn.store_url();
  queue_->auth_header =
      fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_client=voxmerin-native/{}, sentry_key={}",
                  config_.client_version, config_.dsn.public_key);
  if (!config_.dsn.secret_key.empty()) queue_->auth_header += ", sentry_secret=" + config_.dsn.secret_key;
  auto worker = NamedThread::spawn("voxmerin-crash-reports", [queue = queue_] { run_sender(*queue); });
  if (worker) worker_ = std::move(*worker);
}

CrashClient::~CrashClient() { stop(std::chrono::seconds(2)); }

void CrashClient::stop(std::chrono::milliseconds timeout) {
  flush(timeout);
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->abort_transfer = true;
  queue_->changed.notify_all();
  (void)worker_.join_or_detach(std::chrono::steady_clock::now() + timeout);
}

std::optional<Uuid> CrashClient::capture(CrashEvent event) {
  // Integrations, in their order: a stack for reports without one, the
  // loaded modules, frame processing; then the before-send step.
  const bool has_stack = event.stacktrace || !event.threads.empty() ||
                         std::any_of(event.exceptions.begin(), event.exceptions.end(),
                                     [](const ExceptionRecord& x) { return x.stacktrace.has_value(); });
  if (!has_stack) {
    ThreadRecord thread;
    thread.id = static_cast<std::uint64_t>(::gettid());
    const std::string_view name = current_thread_name();
    if (!name.empty()) thread.name = std::string(name);
    thread.current = true;
    thread.stacktrace = capture_current_stack(1);
    event.threads.push_back(std::move(thread));
  }
  event.debug_images = loaded_modules();
  auto symbolize = [](std::optional<StackTrace>& t) {
    if (t) symbolize_stack(*t);
  };
  for (auto& x : event.exceptions) symbolize(x.stacktrace);
  symbolize(event.stacktrace);
  for (auto& t : event.threads) symbolize(t.stacktrace);
  event.release = config_.release;
  event.environment = config_.environment;
  {
    std::lock_guard lock(scope_mutex_);
    for (const auto& [key, value] : scope_tags_) event.tags.emplace(key, value);
  }
  event = prepare_crash_event(std::move(event), config_.identity);
  json::Writer w(json::Writer::Style::Compact);
  json::write_value(w, crash_event_to_json(event));
  auto body = std::move(w).finish();
  if (!body) return std::nullopt;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopping || queue_->bodies.size() >= kQueueLimit) return std::nullopt;
    queue_->bodies.push_back(std::move(*body));
  }
  queue_->changed.notify_all();
  return event.event_id;
}

bool CrashClient::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_->mutex);
  return queue_->changed.wait_for(lock, timeout, [&] { return queue_->bodies.empty() && !queue_->sending; });
}

void CrashClient::run_sender(Queue& queue) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, queue.auth_header.c_str());
  for (;;) {
    std::string body;
    {
      std::unique_lock lock(queue.mutex);
      queue.changed.wait(lock, [&] { return queue.stopping || !queue.bodies.empty(); });
      if (queue.bodies.empty()) break;
      body = std::move(queue.bodies.front());
      queue.bodies.pop_front();
      queue.sending = true;
    }
    if (curl != nullptr) {
      curl_easy_reset(curl);
      curl_easy_setopt(curl, CURLOPT_URL, queue.url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &queue.abort_transfer);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      (void)curl_easy_perform(curl);
    }
    {
      std::lock_guard lock(queue.mutex);
      queue.sending = false;
    }
    queue.changed.notify_all();
  }
  curl_slist_free_all(headers);
  if (curl != nullptr) curl_easy_cleanup(curl);
}

std::shared_ptr<CrashClient> current_crash_client() {
  std::lock_guard lock(g_client_mutex);
  return g_client;
}

void set_current_crash_client(std::shared_ptr<CrashClient> client) {
  std::shared_ptr<CrashClient> old;
  {
    std::lock_guard lock(g_client_mutex);
    old = std::exchange(g_client, std::move(client));
  }
}

}  // namespace voxmerin

namespace voxmerin {

void CrashClient::set_scope_tag(std::string key, std::string value) {
  std::lock_guard lock(scope_mutex_);
  scope_tags_.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace voxmerin
