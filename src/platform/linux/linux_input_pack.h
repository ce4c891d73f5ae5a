#pragma once

// The ports the Linux desktop pack serves on an X11 display, bound over the reference pack.

namespace delvanook::linux_pack {

// Binds the Linux adapters over whatever is bound (init_platform binds the reference pack
// first, so a port without a Linux adapter keeps its reference one): the X11 text inserter.
// An adapter that cannot start (no display, no XTest) leaves the port as it was and says
// so in the log. Thread-safety: as init_platform.
void register_linux_ports();

}  // namespace delvanook::linux_pack
