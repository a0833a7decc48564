// Helpers shared by the tests: running the built binary as a child process
// with an environment of the test's choosing.
#pragma once

#include <chrono>
#include <string>
#include <vector>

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

/// Removes the "YYYY/MM/DD HH:MM:SS " prefix from every line that has one.
std::string stripLogPrefixes(const std::string& log);
