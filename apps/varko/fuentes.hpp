// The app's own fonts: the faces staged in share/varko/fonts beside the
// program's bin folder, registered for this process only.
#pragma once

#include <QString>

namespace varko::app {

// <program folder>/../share/varko/fonts.
QString carpetaDeFuentes();

// Registers every entry directly inside `carpeta` whose suffix is exactly
// "ttf" or "otf" (links followed); failures are ignored and a missing folder
// registers nothing. Gives the number of faces registered. Needs the
// application object.
int loadFonts(const QString& carpeta);

}  // namespace varko::app
