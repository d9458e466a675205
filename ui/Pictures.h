// The program's own pictures, drawn in code: the flame on the HEATER tab,
// the diskette on the LOG FILE tab and the program icon.
#pragma once

#include <QIcon>
#include <QPixmap>

// A flame on a transparent background, about as wide as it is high.
QPixmap FlamePicture();

// A 3.5-inch floppy diskette on a transparent background.
QPixmap DiskettePicture();

// The flame on a dark rounded square, at the usual icon sizes.
QIcon ProgramIcon();
