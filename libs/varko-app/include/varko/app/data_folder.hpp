// The app's data folder: VK_DATA_DIR when set and not empty, else the
// agent's data folder followed by "/visor" (with "." for a missing HOME). It
// is the sidecar's state folder and holds cuenta.json and the thumbnails.
#pragma once

#include <QString>

namespace varko::app {

QString carpetaDeDatos();

}  // namespace varko::app
