#pragma once
// The program's icons: the desktop theme's where it has them, otherwise our own, drawn at every
// size a screen may ask for so they stay crisp on high-density screens.

#include <QIcon>

namespace vantrel::ui {

// The application's own icon: the desktop theme's when installed, else the one built in.
QIcon ApplicationIcon();

QIcon LoadFilesIcon();  // "document-open": a folder
QIcon ExitIcon();       // "application-exit": a door with an arrow

// Our own drawings, also used where the theme has no such icon.
QIcon DrawnFolderIcon();
QIcon DrawnExitIcon();

}  // namespace vantrel::ui
