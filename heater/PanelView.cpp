#include "heater/PanelView.h"

#include "heater/MemoryView.h"

namespace {
PanelView* current = nullptr;
} // namespace

void SetPanelView(PanelView* view)
{
    current = view;
}

PanelView& View()
{
    // Until a view is set, what the routines show is kept and goes nowhere.
    static MemoryView nowhere;
    return current ? *current : nowhere;
}
