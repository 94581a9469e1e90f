/*
 * Kavro_DLL: driver library for a card capture and eject unit on a serial
 * line. One function per unit command; every command returns an integer
 * result and leaves a hex trace of the bytes on the line in the caller's
 * trace buffer.
 */
#ifndef KAVRO_DLL_H
#define KAVRO_DLL_H

#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
#else
#ifndef KAVRO_HANDLE_DEFINED
#define KAVRO_HANDLE_DEFINED
/* The open port. Null means that opening failed. */
typedef void *HANDLE;
#endif
#endif

/* Calling convention of every export: stdcall on 32-bit Windows. */
#if defined(_WIN32) && !defined(_WIN64)
#define KAVRO_CALL __stdcall
#else
#define KAVRO_CALL
#endif

#if defined(KAVRO_BUILDING_LIBRARY) && !defined(_WIN32)
#define KAVRO_EXPORT __attribute__((visibility("default")))
#else
#define KAVRO_EXPORT
#endif

/* Result codes. Values 0 to 255 may also be a code byte from the unit's
 * negative reply, passed through unchanged (KV_OK and KV_ERR_BCC included). */
#define KV_OK 0
#define KV_ERR_PROTOCOL (-1)
#define KV_ERR_BCC 20
#define KV_ERR_PARAM (-200)
#define KV_ERR_COMM_STATE (-102)
#define KV_ERR_READ (-103)
#define KV_ERR_READ_SHORT (-104)
#define KV_ERR_CLOSE (-105)
#define KV_ERR_WRITE (-106)
#define KV_ERR_WRITE_SHORT (-107)
#define KV_ERR_COMM_QUEUES (-998)
#define KV_ERR_COMM_TIMEOUTS (-999)

/* Sizes the caller must provide, NUL included where text. */
#define KV_VERSION_SIZE 16
#define KV_STATE_SIZE 6
#define KV_RESET_INFO_SIZE 16
#define KV_ADDRESS_SIZE 1
#define KV_TRACE_SIZE_SHORT 133    /* the ten-byte commands */
#define KV_TRACE_SIZE_SET_ADDR 139 /* Kavro_SetMacAddr */
#define KV_TRACE_SIZE_RESET 193    /* Kavro_Reset */
#define KV_TRACE_SIZE_INIT 205     /* Kavro_MacInit */
#define KV_TRACE_SIZE_MAX 205      /* enough for any command */

/* Valid unit addresses are 0 to KV_MAX_ADDRESS. */
#define KV_MAX_ADDRESS 15

#ifdef __cplusplus
extern "C" {
#endif

KAVRO_EXPORT HANDLE KAVRO_CALL Kavro_CommOpen(const char *port);
KAVRO_EXPORT HANDLE KAVRO_CALL Kavro_CommOpenWithBaud(const char *port, uint32_t baud);
KAVRO_EXPORT int KAVRO_CALL Kavro_CommClose(HANDLE port);
KAVRO_EXPORT int KAVRO_CALL Kavro_GetSysVerion(void *unused, char *version);
KAVRO_EXPORT int KAVRO_CALL Kavro_CaptureCardOut(HANDLE port, unsigned char address, char *trace);
KAVRO_EXPORT int KAVRO_CALL Kavro_CaptureCardBack(HANDLE port, unsigned char address, char *trace);
KAVRO_EXPORT int KAVRO_CALL Kavro_EjectCardOut(HANDLE port, unsigned char address, char *trace);
KAVRO_EXPORT int KAVRO_CALL Kavro_EjectCardFront(HANDLE port, unsigned char address, char *trace);
KAVRO_EXPORT int KAVRO_CALL Kavro_EnableWork(HANDLE port, unsigned char address,
                                             unsigned char param, char *trace);
KAVRO_EXPORT int KAVRO_CALL Kavro_SetAutoEjectTime(HANDLE port, unsigned char address,
                                                   unsigned char param, char *trace);
KAVRO_EXPORT int KAVRO_CALL Kavro_SetCardTerminationPos(HANDLE port, unsigned char address,
                                                        unsigned char param, char *trace);
KAVRO_EXPORT int KAVRO_CALL Kavro_SetBaud(HANDLE port, unsigned char address, uint32_t baud,
                                          char *trace);
KAVRO_EXPORT int KAVRO_CALL Kavro_QueryState(HANDLE port, unsigned char address,
                                             unsigned char *state, char *trace);
KAVRO_EXPORT int KAVRO_CALL Kavro_Reset(HANDLE port, unsigned char address, unsigned char *info,
                                        char *trace);
KAVRO_EXPORT int KAVRO_CALL Kavro_GetMacAddr(HANDLE port, unsigned char *address, char *trace);
KAVRO_EXPORT int KAVRO_CALL Kavro_SetMacAddr(HANDLE port, unsigned char address,
                                             unsigned char new_address, char *trace);
KAVRO_EXPORT int KAVRO_CALL Kavro_MacInit(HANDLE port, unsigned char address, unsigned char param1,
                                          unsigned char param2, char *trace);

#ifdef __cplusplus
}
#endif

#endif /* KAVRO_DLL_H */
