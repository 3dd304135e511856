// Relation search between two sub-templates (pairing stage still to come: relates nothing).
#include "registration/slot_relation.h"

bool relateSlots(const SubTemplate*, const SubTemplate*, SlotRelation*) { return false; }
