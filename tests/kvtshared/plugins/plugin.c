/* A plug-in for the loader tests: its value tells which copy was loaded. */
int QVPluginValue(void) { return PLUGIN_VALUE; }
