// The pictures of the screenshot mode: a model made with `preview` is put
// through eight states of the installation and pairing, one after the other,
// each step changing only what it names, with sample data.
#pragma once

#include <QString>

#include <array>

namespace varko::setup {

class Model;

// The pictures' names, in the order they are made; each is written as
// <name>.png.
inline constexpr std::array<const char*, 8> kPictures = {
    "01-bienvenida", "02-permisos",    "03-codigo", "04-codigo-vencido",
    "05-quien-pide", "06-contrasena", "07-listo",  "08-ya-instalado",
};

// The sample data.
inline constexpr const char* kSampleCode = "60735142";
inline constexpr const char* kSampleOrg = "org_demo";
inline const QString kSampleOrgName = QStringLiteral("Gestoría Peñalara S.L.");
inline const QString kSampleBy = QStringLiteral("marta.gil@gestoriapenalara.example");
inline const QString kSampleId = QStringLiteral("369 631 352");

// Applies the steps of picture `index` (0 to 7) to the model, then sets its
// `now` to the current time.
void preview(Model& m, int index);

enum class Screen;
struct Status;
// Puts a preview model on screen `s` (with `updating` for the screen
// `working`) with the sample claim and code and the given agent status, for
// pictures of the screens the eight leave out.
void previewScreen(Model& m, Screen s, bool updating = false, const Status* status = nullptr);

}  // namespace varko::setup
