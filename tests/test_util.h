// Helpers shared by the tests: running the built binary as a child process
// with an environment of the test's choosing, files, and environment
// variables set for one test.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings.h"

struct ProcessResult {
  int exitCode = -1;   // the exit status, or -1 when a signal ended it
  int termSignal = 0;  // the signal that ended it, or 0
  std::string stdoutText;
  std::string stderrText;
  bool timedOut = false;  // killed after the time limit
};

/// Runs `argv` with exactly the entries of `env` ("NAME=value") as its
/// environment, collects both output streams and waits for the end, killing
/// the child after `limit`.
ProcessResult runProcess(
    const std::vector<std::string>& argv, const std::vector<std::string>& env,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

/// A byte string from a list of byte values.
std::string bytes(std::initializer_list<int> values);

/// Removes the "YYYY/MM/DD HH:MM:SS " prefix from every line that has one.
std::string stripLogPrefixes(const std::string& log);

/// The whole content of a file; "" when it cannot be read.
std::string readFile(const std::string& path);

/// Writes `body` to `path`, replacing what was there.
void writeFile(const std::string& path, std::string_view body);

/// Sets each variable to its value, or unsets it for nullopt, for its own
/// lifetime, and then restores what was there before.
class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit ScopedEnv(const Vars& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Vars saved_;
};

/// An environment of exactly `vars`, as an EnvLookup that owns its copy.
EnvLookup envOf(std::map<std::string, std::string> vars);
