/*
 * Holds the process-wide settings and restores their defaults value by value.
 */
#include "engine/settings.h"

Settings settings;

void reset_settings() { settings = Settings{}; }
