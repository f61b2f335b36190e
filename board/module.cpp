#include "board/module.h"

std::atomic<Module*> moduleTable[2] = {};
std::atomic<int> moduleSlotTypes[2] = {MODULE_NONE, MODULE_NONE};

void module_slots_reset()
{
    for (int s = 0; s < 2; s++) {
        moduleTable[s].store(nullptr);
        moduleSlotTypes[s].store(MODULE_NONE);
    }
}
