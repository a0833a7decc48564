// Tarnwick: announces games that have just become free on Steam in one
// channel of a Korvamesh chat server.
#include "settings.h"

int main() {
  loadSettings();
  return 0;
}
