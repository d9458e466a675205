// The remembered port: the INI file Kalvenor.conf in the user's config
// folder ($XDG_CONFIG_HOME, by default ~/.config), value "Port" in its
// general section. A missing file, value or empty value means that no port
// is remembered.
#pragma once

#include <QString>

#include "heater/RememberedPort.h"

// Selects the remembered port in Form2->ComboBox1 if the list holds it
// (compared as whole texts, letter case aside) and returns true; otherwise
// returns false and leaves the selection alone. A "Port" value that is not
// text raises EToolkitError "Invalid data type for 'Port'".
bool LoadSavedPort();

// Stores the selected port (empty text with none selected); does nothing
// while the list is empty. A store that refuses the write raises
// EToolkitError "Failed to set data for 'Port'"; a config folder that cannot
// be made means nothing is written and nothing is reported.
void SavePort();
