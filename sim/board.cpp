#include "board.h"

#include "models/models.h"

namespace sim {

void installBoard() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  installSystemControl();
  installPinConnect();
  installGpio0();
  installUarts();
  installPwm1();
}

}  // namespace sim
