// The window's pictures, drawn in code so that they scale and need no image plugins: the
// program icon, the nine pictures of the "Box:" indicator and the About picture.
#pragma once

#include <QPixmap>

inline constexpr int NoBoxPicture = 8;

QPixmap QuanzopIcon(int size = 64);
// Picture for a selected box of the given Tag (0..7), or NoBoxPicture for none.
QPixmap BoxPicture(int picture);
QPixmap AboutPicture();
