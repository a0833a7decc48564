// Tarnwick: announces games that have just become free on Steam in one
// channel of a Korvamesh chat server.
#include "gateway.h"
#include "schedule.h"
#include "settings.h"
#include "websocket.h"

int main() {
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
