// Everything the heater control offers, for the window and the tests.
#pragma once

#include "control/Adjustments.h"
#include "control/Connection.h"
#include "control/ControlGroups.h"
#include "control/EventLoop.h"
#include "control/HeaterSession.h"
#include "control/Operator.h"
#include "control/PanelState.h"
#include "control/PanelView.h"
#include "control/Polling.h"
#include "control/Readings.h"
#include "control/Report.h"
#include "control/SettingsTransfer.h"
#include "control/Transaction.h"
#include "link/PortUnit.h"
