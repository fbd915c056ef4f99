/*
 * Declares the C interface through which an application drives ostrel32. A connection yields a
 * client ID, and the calls that send, read, command, query status and disconnect take that ID back
 * to name their client. Text and message data travel through caller-supplied pointers. The
 * function pointer types at the end are derived from the declarations with decltype, so a change
 * to a signature or to the calling convention carries over to programs that load the library by
 * name.
 */
#pragma once
// The RP1210 functions that ostrel32 exports, with the widths of the RP1210 C types
// fixed: short is 16-bit, long and int are 32-bit on every platform.
// Exported undecorated with the standard calling convention on 32-bit Windows.

#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
// _WIN32 is also defined on 64-bit Windows, hence the second test: the separate __stdcall
// convention matters just for 32-bit code. There the callee removes the arguments from the stack,
// so a caller built with another convention would corrupt its stack.
#define OSTREL_CALL __stdcall
#else
#define OSTREL_CALL
#endif

extern "C" {

// The window handle is a plain void*, which keeps the Windows headers out of this one.
std::int16_t OSTREL_CALL RP1210_ClientConnect(void* hwndClient, std::int16_t nDeviceID, char* fpchProtocol,
                                              std::int32_t lTxBufferSize, std::int32_t lRcvBufferSize,
                                              std::int16_t nIsAppPacketizingIncomingMsgs);
std::int16_t OSTREL_CALL RP1210_ClientDisconnect(std::int16_t nClientID);
std::int16_t OSTREL_CALL RP1210_SendMessage(std::int16_t nClientID, char* fpchClientMessage,
                                            std::int16_t nMessageSize, std::int16_t nNotifyStatusOnTx,
                                            std::int16_t nBlockOnSend);
std::int16_t OSTREL_CALL RP1210_ReadMessage(std::int16_t nClientID, char* fpchAPIMessage,
                                            std::int16_t nBufferSize, std::int16_t nBlockOnRead);
// The command number comes before the client ID, unlike in the other calls. Both are 16-bit
// integers, so the compiler accepts them swapped without a word.
std::int16_t OSTREL_CALL RP1210_SendCommand(std::int16_t nCommandNumber, std::int16_t nClientID,
                                            char* fpchClientCommand, std::int16_t nMessageSize);
void OSTREL_CALL RP1210_ReadVersion(char* fpchDLLMajorVersion, char* fpchDLLMinorVersion,
                                    char* fpchAPIMajorVersion, char* fpchAPIMinorVersion);
std::int16_t OSTREL_CALL RP1210_ReadDetailedVersion(std::int16_t nClientID, char* fpchAPIVersionInfo,
                                                    char* fpchDLLVersionInfo, char* fpchFWVersionInfo);
std::int16_t OSTREL_CALL RP1210_GetHardwareStatus(std::int16_t nClientID, char* fpchClientInfo,
                                                  std::int16_t nInfoSize, std::int16_t nBlockOnRequest);
std::int16_t OSTREL_CALL RP1210_GetErrorMsg(std::int16_t ErrorCode, char* fpchDescription);
// Here the client ID comes last and the error code first, again with the same type.
std::int16_t OSTREL_CALL RP1210_GetLastErrorMsg(std::int16_t ErrorCode, std::int32_t* SubErrorCode,
                                                char* fpchDescription, std::int16_t nClientID);
std::int16_t OSTREL_CALL RP1210_Ioctl(std::int16_t nClientID, std::int32_t nIoctlID, void* pInput,
                                      void* pOutput);

}  // extern "C"

// Function pointer types, for programs that load the library by name.
namespace rp1210 {
using ClientConnectFn = decltype(&RP1210_ClientConnect);
using ClientDisconnectFn = decltype(&RP1210_ClientDisconnect);
using SendMessageFn = decltype(&RP1210_SendMessage);
using ReadMessageFn = decltype(&RP1210_ReadMessage);
using SendCommandFn = decltype(&RP1210_SendCommand);
using ReadVersionFn = decltype(&RP1210_ReadVersion);
using ReadDetailedVersionFn = decltype(&RP1210_ReadDetailedVersion);
using GetHardwareStatusFn = decltype(&RP1210_GetHardwareStatus);
using GetErrorMsgFn = decltype(&RP1210_GetErrorMsg);
using GetLastErrorMsgFn = decltype(&RP1210_GetLastErrorMsg);
using IoctlFn = decltype(&RP1210_Ioctl);
}  // namespace rp1210
