// The automation's ini groups ([thermostat], [battery], [fuel]; see
// automation/AutomationConfig.h) read from the service's configuration file.
#pragma once

#include <QString>

#include "automation/AutomationConfig.h"

class QSettings;

// Reads the three groups of settings into config; empty, or the first
// problem naming its key: "[thermostat] min_run: '10' needs a unit (s, min,
// h)". Call it with no group open; it leaves none open.
QString ReadAutomationConfig(QSettings& settings, AutomationConfig& config);
