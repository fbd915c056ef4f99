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
// The process's named tables (hardware status, J1939 address claims) are let go, so they
// close unless a client or channel still holds them; at process exit only where the
// system would not remove them itself. The initialised flag is cleared either way.
// Clients are not disconnected and no thread is joined: a client or channel that lives
// keeps the library loaded, so only the end of the process meets one. Takes only the
// short locks that guard the tables' holders, and never throws.
void process_detach(DetachKind kind) noexcept;

}  // namespace ostrel32
