/*
 * Turns a captured event into a JSON body on the calling thread and posts it from one background
 * thread. capture() adds a stack, the loaded modules and the scope tags, runs the event through
 * prepare_crash_event() and appends the text to a bounded queue, from whose front run_sender()
 * takes each body and posts it. Both sides meet in the shared Queue: its mutex guards the bodies
 * and the two flags, and its one condition variable serves both the sender waiting for work and
 * flush() waiting for idleness. A process-wide pointer with a mutex of its own names the current
 * client.
 */
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "crash_client.hpp"
#include "voxmerin/common/cancel_token.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/http_exchange/http_exchange.hpp"
#include "voxmerin/json/codec.hpp"
#include "voxmerin/json/writer.hpp"

namespace voxmerin {
namespace {

constexpr std::size_t kQueueLimit = 64;

std::mutex g_client_mutex;
std::shared_ptr<CrashClient> g_client;

// The answer's body is not read beyond this.
constexpr std::size_t kAnswerLimit = 4096;

}  // namespace

// What the sender thread works on. The thread shares it (never the client
// itself), so a sender that outlives the client's deadline touches nothing
// freed; `stopping` also cuts a transfer in progress short.
struct CrashClient::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> bodies;
  // True from the moment a body leaves the deque until its transfer returns, so flush() does not
  // mistake an empty deque for finished work.
  bool sending = false;
  bool stopping = false;
  CancelToken abort_transfer;
  // This and the header are written before the thread starts and only read afterwards, so the
  // sender reads them without the mutex.
  std::string url;
  std::string auth_header;
};

CrashClient::CrashClient(CrashClientConfig config) : config_(std::move(config)), queue_(std::make_shared<Queue>()) {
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
  // Flushing has to come first, because capture() refuses reports as soon as `stopping` is set and
  // the abort below cuts transfers short.
  flush(timeout);
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->abort_transfer.request();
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
    // The 1 drops this method's own frame, on top of the one capture_current_stack() drops for
    // itself.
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
    // emplace() leaves an existing key alone, so a tag already on the event wins over the scope
    // tag of the same name.
    for (const auto& [key, value] : scope_tags_) event.tags.emplace(key, value);
  }
  // Runs after the steps above so that it also filters what they added, such as the thread name
  // and the module paths.
  event = prepare_crash_event(std::move(event), config_.identity);
  json::Writer w(json::Writer::Style::Compact);
  json::write_value(w, crash_event_to_json(event));
  auto body = std::move(w).finish();
  if (!body) return std::nullopt;
  {
    std::lock_guard lock(queue_->mutex);
    // A full queue refuses the newest report and keeps the older ones. The body being sent has
    // already left the deque, so 64 can wait while one more is in transfer.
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
  for (;;) {
    http_exchange::HttpExchangeRequest request;
    {
      std::unique_lock lock(queue.mutex);
      queue.changed.wait(lock, [&] { return queue.stopping || !queue.bodies.empty(); });
      // Leaves only once the deque is empty: after a flush that timed out, the sender still takes
      // each remaining body, with the abort token already requested.
      if (queue.bodies.empty()) break;
      request.body = std::move(queue.bodies.front());
      queue.bodies.pop_front();
      queue.sending = true;
    }
    request.method = "POST";
    request.url = queue.url;
    request.headers = {"Content-Type: application/json", queue.auth_header};
    request.protocols = "http,https";
    request.connect_timeout = std::chrono::seconds(5);
    request.deadline = std::chrono::seconds(15);
    (void)http_exchange::collect_http_exchange(request, kAnswerLimit, queue.abort_transfer);
    {
      std::lock_guard lock(queue.mutex);
      queue.sending = false;
    }
    queue.changed.notify_all();
  }
}

std::shared_ptr<CrashClient> current_crash_client() {
  std::lock_guard lock(g_client_mutex);
  return g_client;
}

void set_current_crash_client(std::shared_ptr<CrashClient> client) {
  // Declared outside the lock's scope so that, if this was the last owner, the client is destroyed
  // after the mutex is released; its destructor can wait for seconds.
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
