// The operator's changes to single settings, and the two buttons that act
// on the heater's whole configuration.
#pragma once

#include "protocol/Settings.h"

// The setting's up-down has just been moved by the operator: writes the new
// position and shows what the heater answered, or the value it last
// accepted when it did not answer.
void AdjustSetting(const SettingInfo& setting);

// "WRITE CONFIG TO HEATER": every setting, WriteConfig, the read-back.
void WriteConfigToHeater();
// "RESTORE FACTORY SETTINGS": RestoreFactory, the read-back.
void RestoreFactorySettings();
