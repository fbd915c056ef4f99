# Checks that a Windows program or DLL imports nothing that the declared oldest Windows
# (Windows 7, _WIN32_WINNT=0x0601) lacks: a loader refuses the whole file for one missing
# import. Functions that only newer systems have must be looked up at run time instead.
# cmake -DOBJDUMP=<objdump> -DFILE=<exe or dll> -P check_imports.cmake
cmake_policy(VERSION 3.25)

foreach(var OBJDUMP FILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_imports: ${var} is not set")
  endif()
endforeach()

# Functions of the system libraries first shipped after Windows 7, as far as the kinds of
# code in this tree (clocks, threads, waits, files, mappings, library loading) could reach
# them, and the API-set libraries that Windows 7 does not resolve.
set(newer_functions
  GetSystemTimePreciseAsFileTime SetThreadDescription GetThreadDescription
  WaitOnAddress WakeByAddressSingle WakeByAddressAll
  CreateFile2 CopyFile2 GetCurrentThreadStackLimits GetOverlappedResultEx
  SetThreadInformation GetThreadInformation SetProcessInformation GetProcessInformation
  GetProcessMitigationPolicy SetProcessMitigationPolicy PrefetchVirtualMemory
  CreateFileMappingFromApp MapViewOfFileFromApp MapViewOfFile3 MapViewOfFileNuma2
  VirtualAlloc2 CreateFileMapping2 GetFirmwareType GetSystemFirmwareTable
  CreateWaitableTimerEx2 GetTempPath2W GetTempPath2A SetDefaultDllDirectories AddDllDirectory
  RemoveDllDirectory GetPackageFamilyName GetCurrentPackageId GetCurrentPackageFullName)

execute_process(COMMAND "${OBJDUMP}" -p "${FILE}"
  OUTPUT_VARIABLE dump RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_imports: ${OBJDUMP} failed: ${errors}")
endif()

# The import tables: "\tDLL Name: KERNEL32.dll", then lines "\t<address> <hint> <name>" up to a
# blank line.
string(REPLACE "\n" ";" dump_lines "${dump}")
set(refused "")
set(libraries "")
set(current "")
foreach(line IN LISTS dump_lines)
  if(line MATCHES "DLL Name: (.+)$")
    set(current "${CMAKE_MATCH_1}")
    list(APPEND libraries "${current}")
    if(current MATCHES "^api-ms-win-.*-l[0-9]+-[2-9]-[0-9]+\\.dll$")
      list(APPEND refused "${current} (an API set newer than Windows 7)")
    endif()
  elseif(current AND line MATCHES "^[ \t]+[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+([A-Za-z_][A-Za-z0-9_@]*)$")
    if("${CMAKE_MATCH_1}" IN_LIST newer_functions)
      list(APPEND refused "${current}: ${CMAKE_MATCH_1}")
    endif()
  elseif(line STREQUAL "")
    set(current "")
  endif()
endforeach()

if(NOT libraries)
  message(FATAL_ERROR "check_imports: no import table found in ${FILE}")
endif()
if(refused)
  string(REPLACE ";" "\n  " refused "${refused}")
  message(FATAL_ERROR "check_imports: ${FILE} imports what Windows 7 lacks:\n  ${refused}")
endif()
message(STATUS "check_imports: ${FILE} imports only what Windows 7 has (${libraries})")
