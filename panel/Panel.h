// Everything the heater control offers, for the window and the tests.
#pragma once

#include "panel/Adjustments.h"
#include "heater/Connection.h"
#include "heater/ControlGroups.h"
#include "heater/EventLoop.h"
#include "heater/HeaterSession.h"
#include "panel/Operator.h"
#include "heater/PanelState.h"
#include "heater/PanelView.h"
#include "heater/Polling.h"
#include "heater/Readings.h"
#include "heater/Report.h"
#include "heater/SettingsTransfer.h"
#include "heater/Transaction.h"
#include "link/PortUnit.h"
