// Puts every process-wide record of the engine back to its start-up state:
// what a fresh process has. Tests use it between cases.
#pragma once

void reset_engine_state();
