#include "app/unavailable_commands.h"

namespace delvanook {

void UnavailableCommands::not_available(const char* command) {
  log_->warn("{}: not available in this build yet", command);
}

void UnavailableCommands::on_bug_report() { not_available("bug report"); }
void UnavailableCommands::open_settings_window() { not_available("settings window"); }

}  // namespace delvanook
