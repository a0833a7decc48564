/*
 * Reads the bot's configuration from environment variables into the global `settings`. Every value
 * comes through an EnvLookup, so a test can supply its own environment. loadSettings runs
 * readSettings against the real environment and passes any error's text to logFatal.
 */
#include "settings.h"

#include <unistd.h>

#include <charconv>

#include "log.h"

Settings settings;

std::string_view lookupEnv(char* const* envp, std::string_view name) {
  if (envp == nullptr) return {};
  for (; *envp != nullptr; ++envp) {
    std::string_view entry(*envp);
    size_t eq = entry.find('=');
    // Comparing the whole text before '=' keeps a name from matching a longer one: a lookup of
    // CHANNEL skips an entry CHANNEL_ID=7.
    if (eq != std::string_view::npos && entry.substr(0, eq) == name) {
      return entry.substr(eq + 1);
    }
  }
  return {};
}

std::string_view processEnv(std::string_view name) {
  return lookupEnv(environ, name);
}

int64_t parsePollMinutes(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return defaultPollMinutes;
  for (char c : text) {
    if (c < '0' || c > '9') return defaultPollMinutes;
  }
  // Every well-formed negative value, in range or not, is 0 or less.
  if (negative) return defaultPollMinutes;

  int64_t value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits beyond int64, such as 9999999999999999999, fail with result_out_of_range and give the
  // default, while 200000000 passes and is clamped on the next line; 0 and 00 give the default.
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    return defaultPollMinutes;
  }
  return value > maxPollMinutes ? maxPollMinutes : value;
}

Error readSettings(const EnvLookup& lookup, Settings* out) {
  out->botToken = std::string(lookup("BOT_TOKEN"));
  if (out->botToken.empty()) {
    return Error{"BOT_TOKEN required (create a bot in the Korvamesh store)",
                 ""};
  }
  out->host = std::string(lookup("KORVAMESH_HOST"));
  if (out->host.empty()) out->host = std::string(defaultHost);
  out->channelID = std::string(lookup("CHANNEL_ID"));
  if (out->channelID.empty()) {
    return Error{"CHANNEL_ID required (the channel to post free games to)", ""};
  }
  out->pollMinutes = defaultPollMinutes;
  std::string_view minutes = lookup("POLL_MINUTES");
  // An empty POLL_MINUTES keeps the default set just above.
  if (!minutes.empty()) out->pollMinutes = parsePollMinutes(minutes);
  return Error{};
}

void loadSettings() {
  if (Error err = readSettings(processEnv, &settings)) {
    logFatal({err.text});
  }
}
