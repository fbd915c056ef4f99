/* A small library that tells which build of it was loaded: PROBE_ID. Built with
   PROBE_NEEDS_DEP it also imports a function of "dep.dll", so that it cannot load where
   that library is missing. */
#ifdef PROBE_NEEDS_DEP
__declspec(dllimport) int dep_value(void);
#endif

__declspec(dllexport) int probe_id(void) {
#ifdef PROBE_NEEDS_DEP
    return PROBE_ID + 0 * dep_value();
#else
    return PROBE_ID;
#endif
}
