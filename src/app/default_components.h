#pragma once

#include "app/components.h"

namespace delvanook {

class GuiRuntime;

// The collaborators of this build: Qt tray, overlay and UI thread, the PortAudio recorder,
// ONNX Runtime's capability probe, and placeholders for the components that are not part of
// the build yet. Call on the main thread after the GuiRuntime exists.
AppComponents default_components(GuiRuntime& gui);

}  // namespace delvanook
