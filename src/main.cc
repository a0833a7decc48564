// Tarnwick: announces games that have just become free on Steam in one
// channel of a Korvamesh chat server.
#include <malloc.h>

#include "gateway.h"
#include "schedule.h"
#include "settings.h"
#include "websocket.h"

int main() {
  // glibc raises its mmap threshold each time a mapped block is freed, so a
  // later big reply's buffers come from the heap and stay resident after the
  // poll. Fixed at glibc's starting 128 KiB, every block that size or more
  // is mapped on its own and handed back when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  loadSettings();
  // Owned here for the rest of the process, and read by the reader thread
  // that runSchedule starts and detaches, until the process ends.
  // runSchedule returns only when its clock runs out (never in practice);
  // destroying the connection then would close the socket, without a
  // closing handshake, and free it while that thread may still be reading.
  std::unique_ptr<GatewayConnection> conn =
      connectGateway(settings.host, settings.botToken);
  runSchedule(*conn);
  return 0;
}
