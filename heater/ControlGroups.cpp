#include "heater/ControlGroups.h"

#include "heater/PanelView.h"

namespace {
void SetCommandControls(bool enabled)
{
    for (const std::string_view control : CommandControls)
        View().SetControlEnabled(control, enabled);
}
} // namespace

void EnableAllControls()
{
    SetCommandControls(true);
}

void DisableAllControls()
{
    SetCommandControls(false);
}

void AllowRunningAdjustments()
{
    // In settings order: the turbine's kindling level is the one that stays
    // locked, and the run time is not touched.
    for (const auto& s : SettingTable)
        if (s.kind != SettingKind::RunTime)
            View().SetControlEnabled(s.upDown, AdjustableWhileRunning(s));
}
