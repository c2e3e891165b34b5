/*
 * Sets up what a worker test needs: a folder laid out like the installed program, and a worker
 * started on it with doubles that record what it logs and reports. A test creates a RunnerFolder,
 * writes the fake's script or removes files, and only then builds a WorkerFixture, since the
 * worker starts a child at once. The child leaves its traces in log files in the folder, which
 * RunnerFolder reads back. What the worker itself says is read from the doubles, under their locks
 * because it runs on another thread.
 */
#pragma once

// A test copy of the program's folder for the model runner worker: the
// runner program (the real one or the scripted fake), models/gigaam, and a
// cache folder for the safe copy; a core-services double and a host double.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/model_runner/model_runner_worker.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/files.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::model_runner::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::ShutdownBudget;
using core::ShutdownIssueLog;

inline fs::path fake_runner_program() { return fs::path(VOXMERIN_BINARY_DIR) / "tests/voxmerin-fake-model-runner"; }
inline fs::path real_runner_program() { return fs::path(VOXMERIN_BINARY_DIR) / "bin/voxmerin-model-runner"; }
inline fs::path tone_model() { return fs::path(VOXMERIN_BINARY_DIR) / "test-models/tone"; }

class RecordingHost final : public ModelRunnerHost {
 public:
  struct Report {
    std::string event, message;
    Diagnostic diagnostic;
  };
  std::optional<std::string> report_diagnostic(std::string_view event, std::string_view message,
                                               const Diagnostic& diagnostic) override {
    std::lock_guard lock(mutex);
    reports.push_back({std::string(event), std::string(message), diagnostic});
    // The id is the count after adding, so the first report gets "report-1".
    return "report-" + std::to_string(reports.size());
  }
  // Returns a copy, so the caller can look through it while further reports come in.
  std::vector<Report> all() {
    std::lock_guard lock(mutex);
    return reports;
  }
  std::mutex mutex;
  std::vector<Report> reports;
};

enum class Runner { fake, real };

// <dir>/<desktop name>/{voxmerin-model-runner, models/gigaam/*} and <dir>/cache.
class RunnerFolder {
 public:
  // dir is declared before desktop and so is constructed first, which this initialiser relies on.
  explicit RunnerFolder(Runner runner, std::string desktop_name = "desktop") : desktop(dir / desktop_name) {
    fs::create_directories(desktop / "models/gigaam");
    // The fake takes its folder from argv[0] without resolving the link, so scripts and logs stay
    // in this test's folder and not beside the built program.
    fs::create_symlink(runner == Runner::real ? real_runner_program() : fake_runner_program(),
                       desktop / "voxmerin-model-runner");
    if (runner == Runner::real) {
      for (const auto& entry : fs::directory_iterator(tone_model())) {
        fs::copy_file(entry.path(), desktop / "models/gigaam" / entry.path().filename());
      }
    } else {
      // The fake never opens the models, so each file just holds its own name.
      for (auto name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt", "silero_vad.onnx"}) {
        voxmerin::testing::write_file(desktop / "models/gigaam" / name, name);
      }
    }
  }

  // The fake's script for every start, or for the n-th start (from 1).
  void script(const std::string& text) { voxmerin::testing::write_file(desktop / "script", text); }
  // The numbered script wins over the common one for that start only.
  void script(int start, const std::string& text) {
    voxmerin::testing::write_file(desktop / ("script." + std::to_string(start)), text);
  }
  std::vector<std::string> spawns() const {
    return voxmerin::testing::lines_of(voxmerin::testing::read_file(desktop / "spawns.log"));
  }
  std::vector<std::string> requests() const {
    return voxmerin::testing::lines_of(voxmerin::testing::read_file(desktop / "requests.log"));
  }
  pid_t last_pid() const {
    auto lines = spawns();
    // Each line is "<pid> <model dir>", and stoi stops at the space. The result is -1 when no
    // child was started.
    return lines.empty() ? -1 : std::stoi(lines.back());
  }

  RuntimeLayout layout(std::string version = "1.0.0") const { return {desktop, dir / "cache/safe-models", version}; }

  voxmerin::testing::TempFolder dir{"voxmerin-model-runner-test"};
  fs::path desktop;
};

// A worker over a folder, with recording doubles.
struct WorkerFixture {
  explicit WorkerFixture(const RunnerFolder& folder, ModelRunnerOptions options = {}) {
    auto started = start_model_runner_worker(core, host, folder.layout(), std::move(options));
    // Throwing makes the test fail here instead of going on with a null worker.
    if (!started) throw std::runtime_error(started.error());
    worker = std::move(*started);
  }

  std::vector<std::string> messages(std::string_view event) const {
    return core->locked([&] {
      std::vector<std::string> out;
      for (const auto& r : core->logs)
        if (r.event == event) out.push_back(r.message);
      return out;
    });
  }
  // The statuses of "model_runner_request_completed", in order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    // Skips the first 7 characters and stops before the first ';'. With the ';' at index 16,
    // substr(7, 9) yields a nine-letter status such as "cancelled".
    for (const std::string& m : messages("model_runner_request_completed")) out.push_back(m.substr(7, m.find(';') - 7));
    return out;
  }
  // Counts from the worker's first start, so after one restart n is 2.
  bool ready_count_reaches(std::size_t n) const {
    return voxmerin::testing::eventually([&] { return messages("model_runner_ready").size() >= n; });
  }

  std::shared_ptr<voxmerin::testing::FakeCoreServices> core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<ModelRunnerWorker> worker;
};

// Signal 0 only asks whether the process exists. A child that has exited but has not been waited
// for still counts as alive. The pid > 0 test matters because kill treats 0 and negative values as
// groups of processes.
inline bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace voxmerin::model_runner::testing
