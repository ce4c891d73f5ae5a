#pragma once

#include <memory>

#include "platform/win/win_input_api.h"
#include "platform/win/win_system_api.h"

namespace delvanook::win_pack {

// Binds the Windows pack's ports, fresh instances on every call, in this order: power hint,
// paths, console, locale, hardware id, dialog, autostart (all over `system`), then the text
// inserter (over `input`). The audio ports and the update applier keep what is bound already
// (the reference pack's, which init_platform binds first). The keyboard hook is not a port:
// make_platform_keyboard_hook gives the Windows one.
// Thread-safety: as init_platform (each registry slot is guarded; meant for start-up).
void register_ports(std::shared_ptr<WinSystemApi> system, std::shared_ptr<WinInputApi> input);

}  // namespace delvanook::win_pack
