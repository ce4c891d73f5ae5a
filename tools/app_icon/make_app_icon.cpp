// Draws the program's icon for the desktop menu from the tray's idle icon:
//   delvanook_make_app_icon OUTPUT.png SIZE
// data/icons/delvanook-{64,256}.png were made with it.
#include <cstdio>
#include <cstdlib>

#include "ui/tray_icons.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.png SIZE\n", argv[0]);
    return 2;
  }
  const int size = std::atoi(argv[2]);
  if (size < 16 || size > 1024) {
    std::fprintf(stderr, "size must be 16..1024\n");
    return 2;
  }
  const QImage icon = delvanook::draw_tray_icon(delvanook::TrayState::IDLE, size);
  if (!icon.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
