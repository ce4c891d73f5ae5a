/*
 * Binds the X11 text inserter to its port, turning a startup failure into a warning.
 */
#include "platform/linux/linux_input_pack.h"

#include <exception>

#include "common/logging.h"
#include "platform/linux/x11_input_api.h"
#include "platform/linux/x11_text_inserter.h"
#include "ports/registry.h"

namespace delvanook::linux_pack {

void register_linux_ports() {
  auto log = get_logger("platform");
  try {
    // The inserter is built before the registration call, so an exception while building it leaves
    // the earlier binding.
    register_text_inserter(std::make_shared<X11TextInserter>(make_xlib_input_api()));
  } catch (const std::exception& e) {
    log->warn("X11 text inserter unavailable ({}); dictated text is kept in memory only", e.what());
  }
  log->info("linux pack: X11 text inserter bound");
}

}  // namespace delvanook::linux_pack
