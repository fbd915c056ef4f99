#pragma once
// The library's one-time initialisation and its process detach.
//
// The initialisation runs inside the first RP1210_ClientConnect or
// RP1210_ReadDetailedVersion of the process (through ensure_initialized): it reads the
// vendor INI file, starts the debug log, checks the file's version, sets the driver
// library up and configures the J1939 stack's shared address-claim table. Its only outcome
// is the initialised flag; a failed run is never repeated.

namespace ostrel32 {

// The one-time initialisation. Call it only through ensure_initialized(). Never throws.
void initialize_dll() noexcept;

enum class DetachKind {
    Unload,       // the library is unloaded explicitly while the process goes on
    ProcessExit,  // the process is ending; other libraries may be gone already
};

// The library is leaving the process. On an explicit unload the driver library is unloaded
// (set up first if nothing set it up yet); at process exit no other library is called.
// The initialised flag is cleared either way. Clients are not disconnected. Takes no lock
// of the library and never throws.
void process_detach(DetachKind kind) noexcept;

}  // namespace ostrel32
