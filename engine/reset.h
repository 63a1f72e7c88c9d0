// Puts every process-wide record of the engine back to its start-up state:
// what a fresh process has, the platform's windows included (the front end's
// window record starts afresh when its window is created again). Tests use
// it between cases.
#pragma once

void reset_engine_state();
