// The panel's visual styles: Qt style sheets shipped in the resources.
#pragma once

#include <QString>

// Loads the style sheet ":/styles/<name without spaces>.qss" ("Ruby Graphite"
// is :/styles/RubyGraphite.qss) and makes it the application's style sheet.
// Returns false, changing nothing, when there is no such style.
bool ApplyStyle(const QString& name);
