#include "idct/idct.h"

IdctTable idct;

// The transforms and their tables arrive with the picture decoder; until then
// the choice is recorded and no transform is applied.
void init_reference_idct() {}
void init_float_idct() {}

void select_idct(int algorithm) {
    idct.algorithm = algorithm;
    idct.transform = nullptr;
}
