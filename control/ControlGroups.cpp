#include "control/ControlGroups.h"

#include "control/PanelView.h"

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

bool AdjustableWhileRunning(const SettingInfo& setting)
{
    return setting.kind != SettingKind::RunTime && setting.setCode != SetTurbineKindling;
}

void AllowRunningAdjustments()
{
    // In settings order: the turbine's kindling level is the one that stays
    // locked, and the run time is not touched.
    for (const auto& s : SettingTable)
        if (s.kind != SettingKind::RunTime)
            View().SetControlEnabled(s.upDown, AdjustableWhileRunning(s));
}
