/* The library that the probe built with PROBE_NEEDS_DEP imports. */
__declspec(dllexport) int dep_value(void) { return 0; }
