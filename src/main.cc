// Tarnwick: announces games that have just become free on Steam in one
// channel of a Korvamesh chat server.
#include "gateway.h"
#include "schedule.h"
#include "settings.h"
#include "websocket.h"

int main() {
  loadSettings();
  // Owned here for the rest of the process: destroying it (never reached in
  // practice) closes the socket without a closing handshake, after the
  // schedule has stopped its timer.
  std::unique_ptr<GatewayConnection> conn =
      connectGateway(settings.host, settings.botToken);
  runSchedule(*conn);
  return 0;
}
