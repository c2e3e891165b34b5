// A scripted stand-in for voxmerin-model-runner: it speaks the frame protocol
// on stdin/stdout and does what a script beside it says.
//
// The desktop side starts <folder>/voxmerin-model-runner; the tests make that
// a link to this program. Each start appends "<pid> <model dir>" to
// <folder>/spawns.log and runs <folder>/script.<n> for the n-th start (from
// 1) when that file exists, else <folder>/script. Every request read is
// appended to <folder>/requests.log ("transcribe <n>", "detect <total>
// <path>", "shutdown"). A Shutdown request or the end of stdin ends the
// program with exit code 0 wherever it is read.
//
// Script lines (blank lines and lines starting with # are skipped):
//   ready                 writes Ready
//   text <t>              reads a request, answers Transcription t
//   error <t>             reads a request, answers Error t
//   ranges <s-e> ...      reads a request, answers SpeechRanges
//   expect                reads a request, answers nothing
//   serve                 answers every request: "samples=<n>", or [0, total)
//   raw <hex>             writes raw bytes to stdout
//   stderr <t>            writes t to stderr ("\n" is a line feed)
//   stderr-fill <n> <c>   writes n times the character c to stderr
//   sleep <ms>
//   hang                  sleeps for ever without reading stdin
//   exit <code>
// At the end of the script, requests are read and not answered.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "voxmerin/model_runner_protocol/protocol.hpp"

namespace {

namespace fs = std::filesystem;
using namespace voxmerin;

fs::path g_folder;
int g_out = -1;

void append_line(const fs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app);
  out << line << '\n';
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void respond(const RunnerResponse& response) {
  FdWriter writer(g_out);
  if (!write_runner_response(writer, response)) std::_Exit(3);
}

// The next request; ends the program on Shutdown, end of input or a bad frame.
RunnerRequest next_request() {
  FdReader reader(0);
  auto request = read_runner_request(reader);
  if (!request) std::_Exit(2);
  if (!*request) std::_Exit(0);
  if (auto* t = std::get_if<RunnerRequest::Transcribe>(&(*request)->value)) {
    append_line(g_folder / "requests.log", "transcribe " + std::to_string(t->samples.size()));
  } else if (auto* d = std::get_if<RunnerRequest::DetectSpeech>(&(*request)->value)) {
    append_line(g_folder / "requests.log", "detect " + std::to_string(d->total_samples) + " " + d->pcm_path);
  } else {
    append_line(g_folder / "requests.log", "shutdown");
    std::_Exit(0);
  }
  return std::move(**request);
}

std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return unescape(rest);
}

void run_line(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word.empty() || word[0] == '#') return;
  if (word == "ready") {
    respond(RunnerResponse{RunnerResponse::Ready{}});
  } else if (word == "text") {
    std::string text = rest_of(in);
    next_request();
    respond(RunnerResponse{RunnerResponse::Transcription{text}});
  } else if (word == "error") {
    std::string text = rest_of(in);
    next_request();
    respond(RunnerResponse{RunnerResponse::Error{text}});
  } else if (word == "ranges") {
    RunnerResponse::SpeechRanges ranges;
    for (std::string pair; in >> pair;) {
      const auto dash = pair.find('-');
      ranges.ranges.push_back({std::stoull(pair.substr(0, dash)), std::stoull(pair.substr(dash + 1))});
    }
    next_request();
    respond(RunnerResponse{ranges});
  } else if (word == "expect") {
    next_request();
  } else if (word == "serve") {
    for (;;) {
      RunnerRequest request = next_request();
      if (auto* t = std::get_if<RunnerRequest::Transcribe>(&request.value)) {
        respond(RunnerResponse{RunnerResponse::Transcription{"samples=" + std::to_string(t->samples.size())}});
      } else {
        const auto total = std::get<RunnerRequest::DetectSpeech>(request.value).total_samples;
        RunnerResponse::SpeechRanges ranges;
        if (total > 0) ranges.ranges.push_back({0, total});
        respond(RunnerResponse{ranges});
      }
    }
  } else if (word == "raw") {
    std::string hex;
    in >> hex;
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    if (::write(g_out, bytes.data(), bytes.size()) < 0) std::_Exit(3);
  } else if (word == "stderr") {
    const std::string text = rest_of(in);
    if (::write(2, text.data(), text.size()) < 0) std::_Exit(3);
  } else if (word == "stderr-fill") {
    std::size_t count = 0;
    char c = 'x';
    in >> count >> c;
    const std::string text(count, c);
    if (::write(2, text.data(), text.size()) < 0) std::_Exit(3);
  } else if (word == "sleep") {
    int ms = 0;
    in >> ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else if (word == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  } else if (word == "exit") {
    int code = 0;
    in >> code;
    std::_Exit(code);
  } else {
    std::fprintf(stderr, "fake runner: unknown script line: %s\n", line.c_str());
    std::_Exit(4);
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  g_folder = fs::path(argv[0]).parent_path();
  g_out = 1;
  std::string model_dir;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--model-dir") model_dir = argv[i + 1];
  }
  std::size_t start = 1;
  {
    std::ifstream log(g_folder / "spawns.log");
    for (std::string line; std::getline(log, line);) ++start;
  }
  append_line(g_folder / "spawns.log", std::to_string(::getpid()) + " " + model_dir);

  fs::path script = g_folder / ("script." + std::to_string(start));
  if (!fs::exists(script)) script = g_folder / "script";
  std::ifstream in(script);
  for (std::string line; std::getline(in, line);) run_line(line);
  for (;;) next_request();
}
