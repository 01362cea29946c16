// The installer's window layer: the resources of the running prefix, its
// fonts and light palette, the QML view of the window's content, and the
// screenshot mode that renders eight screens into PNG files.
#pragma once

#include <QImage>
#include <QList>
#include <QPalette>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <memory>

class QQuickView;
class QQuickWindow;

namespace varko::setup {

class Model;

namespace ui {

// The resources folder share/varko of the prefix the installer runs from.
std::filesystem::path resources(const std::filesystem::path& exeDir);

// Registers, for this process only, the fonts directly inside `folder` whose
// name ends exactly in ".ttf" or ".otf"; a missing folder or a file that does
// not load is skipped silently. Needs the application object. Gives the
// registered fonts' ids.
QList<int> loadFonts(const std::filesystem::path& folder);

// The light palette the controls use whatever the desktop's theme.
QPalette lightPalette();

// The logo's file URL.
QUrl logoUrl(const std::filesystem::path& resources);

// The window's content over `m`, 520×660, in a view of its own (offscreen
// for pictures and tests). None when the QML does not load.
std::unique_ptr<QQuickView> contentView(Model& m, const QUrl& logo);

// The view's picture after the pending events ran; null when it cannot be
// drawn.
QImage picture(QQuickView& view);

// Empties the view (or the window) before it is destroyed, so that it frees
// all it drew.
void release(QQuickView& view);
void release(QQuickWindow& window);

// The screenshot mode: writes the eight pictures into `folder` (made when
// missing), each replaced atomically, printing each file's absolute path on
// standard output; a picture that cannot be drawn or written gets the line
// "no se pudo dibujar <name>" on standard error. 0 when all eight were
// written, else 1.
int capturas(const QString& folder, Model& m, const QUrl& logo);

}  // namespace ui
}  // namespace varko::setup
