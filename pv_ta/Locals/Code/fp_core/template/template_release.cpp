// Release of sub-templates and finger templates (every owned block, slots emptied).
#include "fp_core/template_release.h"

#include "fp_core/cpl.h"
#include "fp_core/index_pool.h"

// Frees a sub-template, or a whole template with its slots and stitch data, releasing owned blocks
// before the struct that points to them, then nulls the caller's pointer so that a repeated call
// returns at once.
void fpReleaseSubTemplate(SubTemplate** slot) {
    if (slot == nullptr || *slot == nullptr) {
        return;
    }
    SubTemplate* s = *slot;
    matFree(&s->firstMask);
    matFree(&s->secondMask);
    matFree(&s->thirdMask);
    matFree(&s->byteMask);
    cpl_free(s->points);
    cpl_free(s);
    *slot = nullptr;
}

void fpReleaseFingerTemplate(FingerTemplate** slot) {
    if (slot == nullptr || *slot == nullptr) {
        return;
    }
    FingerTemplate* t = *slot;
    // Walks the entire array, whatever subTemplateCount says.
    for (SubTemplate*& sub : t->slots) {
        fpReleaseSubTemplate(&sub);
    }
    freeIndexPool(&t->stitch.coverage);
    matFree(&t->stitch.stitchImage);
    cpl_free(t);
    *slot = nullptr;
}
