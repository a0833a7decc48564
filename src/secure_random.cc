/*
 * Fills `out` by calling getrandom until every byte arrives, since a call may return fewer bytes
 * than asked, and retries after EINTR.
 */
#include "secure_random.h"

#include <sys/random.h>

#include <cerrno>

#include "system_error.h"

Error secureRandom(void* out, size_t count) {
  auto* p = static_cast<char*>(out);
  while (count > 0) {
    ssize_t n = getrandom(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"random", errnoText(errno)};
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return Error{};
}
