// Grouping of display IDs for the screens: "123456789" reads "123 456 789".
#pragma once

#include <QString>

namespace varko::app {

// The text in groups of three characters counted from the right, separated
// by single spaces ("12345678" gives "12 345 678").
QString agruparId(const QString& id);

}  // namespace varko::app
