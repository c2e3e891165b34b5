#pragma once

// The reporting client: runs the integrations and the before-send step on
// the capturing thread, then queues the report for a sender thread that
// posts it to the project's store endpoint.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/diagnostics/crash_reporting.hpp"

namespace voxmerin {

struct CrashClientConfig {
  Dsn dsn;
  std::string release;
  std::string environment;
  std::string client_version;
  std::optional<std::string> identity;  // bound into the before-send step
};

class CrashClient {
 public:
  explicit CrashClient(CrashClientConfig config);
  ~CrashClient();

  // The event id of a queued report, or none when the queue refused it.
  std::optional<Uuid> capture(CrashEvent event);
  void set_scope_tag(std::string key, std::string value);
  bool flush(std::chrono::milliseconds timeout);
  // Waits up to `timeout` for the queue to drain, then stops the sender: a
  // transfer still running is cut short, and a sender still running after
  // another `timeout` is let go (it owns what it touches).
  void stop(std::chrono::milliseconds timeout);

 private:
  struct Queue;
  static void run_sender(Queue& queue);
  CrashClientConfig config_;
  std::mutex scope_mutex_;
  std::map<std::string, std::string> scope_tags_;
  std::shared_ptr<Queue> queue_;
  NamedThread worker_;
};

std::shared_ptr<CrashClient> current_crash_client();
void set_current_crash_client(std::shared_ptr<CrashClient> client);

}  // namespace voxmerin
