// The bot's configuration: four environment variables, read once at start-up
// into the process-wide `settings` and only read afterwards. No files, no
// command-line arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"

struct Settings {
  std::string botToken;     // BOT_TOKEN, required
  std::string host;         // KORVAMESH_HOST: "name[:port]"
  std::string channelID;    // CHANNEL_ID, required
  int64_t pollMinutes = 0;  // POLL_MINUTES, 1 to maxPollMinutes
};

/// Written once by loadSettings on the main thread before any other thread
/// exists; read-only afterwards, so readers take no lock.
extern Settings settings;

inline constexpr std::string_view defaultHost = "localhost:8080";
inline constexpr int64_t defaultPollMinutes = 30;
/// The largest whole number of minutes whose count of nanoseconds fits a
/// signed 64-bit integer. Larger values are clamped to it.
inline constexpr int64_t maxPollMinutes = 153'722'867;

/// Looks a variable up by its exact, case-sensitive name. Returns the empty
/// text for an unset variable.
using EnvLookup = std::function<std::string_view(std::string_view name)>;

/// The process environment as an EnvLookup. Every read of the environment
/// goes through an EnvLookup: this one, or one that a test fills.
std::string_view processEnv(std::string_view name);

/// The value of `name` in an environment block such as `environ`: everything
/// after the first '=' of the first entry with that name, or "" when absent.
std::string_view lookupEnv(char* const* envp, std::string_view name);

/// The poll interval in minutes for a POLL_MINUTES value: an optional sign
/// and ASCII digits only, in the signed 64-bit range and above 0; anything
/// else gives the default. Values above maxPollMinutes give maxPollMinutes.
int64_t parsePollMinutes(std::string_view text);

/// Reads the four variables in order into `out`. When BOT_TOKEN or
/// CHANNEL_ID is empty, returns the fatal message and reads nothing after it.
Error readSettings(const EnvLookup& lookup, Settings* out);

/// Fills `settings` from the process environment; on a missing required
/// value logs the fatal line and exits with status 1.
void loadSettings();
