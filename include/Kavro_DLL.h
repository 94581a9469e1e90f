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

/*
 * Every unit command below sends one frame, STX, the two-digit address field
 * ("00" to "15", or "99"), the two-digit text length, the text, ETX and the
 * XOR block check; waits for the unit's ACK, answers with ENQ and reads the
 * reply frame. The texts are given as "CP1" etc.; "p" is the caller's
 * parameter byte, sent unchanged. Each returns KV_OK on a positive reply,
 * KV_ERR_PROTOCOL when no valid reply came, KV_ERR_BCC for a wrong block
 * check, the unit's code byte (1 to 255) for a negative reply, or
 * KV_ERR_PARAM for an address above KV_MAX_ADDRESS (nothing sent, trace
 * untouched). The trace buffer receives the "TX: " line of the frame and the
 * lines of the exchange; its size is given per function. A null trace
 * buffer, or a null output area where the command hands data back, gives
 * KV_ERR_PARAM before anything is sent. A command blocks the calling thread
 * (sleeping, not spinning) for at most about 24 s: three waits of 8 s for
 * the ACK, the reply's header and its body; Kavro_Reset at most about 8.4 s
 * (200 ms, 200 ms, 8 s). Commands on different ports may run in different
 * threads. On Linux, commands on one port from several threads run one
 * after the other; on Windows the handle is the system's own and one port
 * takes commands from one thread at a time.
 *
 * Handles: a port handle is valid from a successful open until its close.
 * A command on a handle that is not open (NULL, closed, or never returned by
 * an open) sends nothing and returns KV_ERR_PROTOCOL with only its "TX: "
 * line in the trace; on Windows the system checks its handles to the same
 * effect. A closed handle's value is not handed out again by later opens.
 */

/* Opens the serial port by name ("/dev/ttyUSB0", "COM3") at 9600 baud, 8N1,
 * no flow control, for this process alone, and discards what waits in both
 * directions. Sends nothing. Returns the port, or NULL; after NULL, errno
 * (GetLastError() on Windows) holds the system's reason as the failing call
 * left it (ENOENT, EACCES, EWOULDBLOCK for a port this library holds open,
 * EBUSY for one another program holds exclusively, ENOTTY for a file that
 * is no terminal). On Linux the port's descriptor is never 0, 1 or 2, even
 * when the host has closed its standard descriptors. Does not block. */
KAVRO_EXPORT HANDLE KAVRO_CALL Kavro_CommOpen(const char *port);
/* As Kavro_CommOpen, at baud 1200, 2400, 4800, 9600, 19200 or 38400, with
 * longer read time-outs. Any other rate gives NULL before the port is
 * touched (errno then unchanged). */
KAVRO_EXPORT HANDLE KAVRO_CALL Kavro_CommOpenWithBaud(const char *port, uint32_t baud);
/* Closes the port and releases it for other opens. Sends nothing. Returns
 * KV_OK; KV_ERR_CLOSE for a handle that is not open (NULL, already closed,
 * made up) or when the system's close fails. The handle is invalid
 * afterwards. On Linux the line's settings as found at open are put back and
 * the exclusive flag that the open set is cleared, both only in the process
 * that opened the port (a forked child's close leaves them to the parent).
 * A command that another thread is running on the port ends at once with
 * KV_ERR_PROTOCOL, without sending anything more; the close returns once it
 * has ended. Otherwise does not block. */
KAVRO_EXPORT int KAVRO_CALL Kavro_CommClose(HANDLE port);
/* Copies the NUL-terminated version text "Kavro_DLL_V3.05" into version
 * (KV_VERSION_SIZE bytes); the first argument is not used. Returns KV_OK.
 * Sends nothing, does not block. */
KAVRO_EXPORT int KAVRO_CALL Kavro_GetSysVerion(void *unused, char *version);
/* Captures the card into the bin: text "CP1". Trace KV_TRACE_SIZE_SHORT. */
KAVRO_EXPORT int KAVRO_CALL Kavro_CaptureCardOut(HANDLE port, unsigned char address, char *trace);
/* Takes the card at the front back into the unit: text "CP0". Trace
 * KV_TRACE_SIZE_SHORT. */
KAVRO_EXPORT int KAVRO_CALL Kavro_CaptureCardBack(HANDLE port, unsigned char address, char *trace);
/* Ejects the card out of the unit: text "DC1". Trace KV_TRACE_SIZE_SHORT. */
KAVRO_EXPORT int KAVRO_CALL Kavro_EjectCardOut(HANDLE port, unsigned char address, char *trace);
/* Ejects the card to the front: text "DC0". Trace KV_TRACE_SIZE_SHORT. */
KAVRO_EXPORT int KAVRO_CALL Kavro_EjectCardFront(HANDLE port, unsigned char address, char *trace);
/* Enables the unit: text "EN" p. Trace KV_TRACE_SIZE_SHORT. */
KAVRO_EXPORT int KAVRO_CALL Kavro_EnableWork(HANDLE port, unsigned char address,
                                             unsigned char param, char *trace);
/* Sets the automatic eject time: text "ST" p. Trace KV_TRACE_SIZE_SHORT. */
KAVRO_EXPORT int KAVRO_CALL Kavro_SetAutoEjectTime(HANDLE port, unsigned char address,
                                                   unsigned char param, char *trace);
/* Sets the card termination position: text "SP" p. Trace
 * KV_TRACE_SIZE_SHORT. */
KAVRO_EXPORT int KAVRO_CALL Kavro_SetCardTerminationPos(HANDLE port, unsigned char address,
                                                        unsigned char param, char *trace);
/* Changes the unit's line rate: text "SB" and the rate digit, '0' to '5' for
 * 1200 to 38400 baud; any other rate gives KV_ERR_PARAM (nothing sent). The
 * host port keeps its own rate. Trace KV_TRACE_SIZE_SHORT. */
KAVRO_EXPORT int KAVRO_CALL Kavro_SetBaud(HANDLE port, unsigned char address, uint32_t baud,
                                          char *trace);
/* Queries the unit's state: text "AP0". On KV_OK the six state bytes are in
 * state (KV_STATE_SIZE bytes). Trace KV_TRACE_SIZE_SHORT. */
KAVRO_EXPORT int KAVRO_CALL Kavro_QueryState(HANDLE port, unsigned char address,
                                             unsigned char *state, char *trace);
/* Resets the unit: text "RS0", with the short 200 ms waits for the ACK and
 * the reply's header. On KV_OK the 16 information bytes are in info
 * (KV_RESET_INFO_SIZE bytes). Trace KV_TRACE_SIZE_RESET. */
KAVRO_EXPORT int KAVRO_CALL Kavro_Reset(HANDLE port, unsigned char address, unsigned char *info,
                                        char *trace);
/* Asks for the unit's address through the broadcast field "99": text "GA0".
 * On KV_OK the address is in *address (KV_ADDRESS_SIZE byte). Trace
 * KV_TRACE_SIZE_SHORT. */
KAVRO_EXPORT int KAVRO_CALL Kavro_GetMacAddr(HANDLE port, unsigned char *address, char *trace);
/* Changes the unit's address: text "SA0" and the new address as a two-digit
 * field; a new address above KV_MAX_ADDRESS gives KV_ERR_PARAM (nothing
 * sent). A negative reply's code byte comes from reply offset 10. Trace
 * KV_TRACE_SIZE_SET_ADDR. */
KAVRO_EXPORT int KAVRO_CALL Kavro_SetMacAddr(HANDLE port, unsigned char address,
                                             unsigned char new_address, char *trace);
/* Initialises a unit's address through the broadcast field "99": text "DI0",
 * the address as a two-digit field, param1 and param2 unchanged. Trace
 * KV_TRACE_SIZE_INIT. */
KAVRO_EXPORT int KAVRO_CALL Kavro_MacInit(HANDLE port, unsigned char address, unsigned char param1,
                                          unsigned char param2, char *trace);

#ifdef __cplusplus
}
#endif

#endif /* KAVRO_DLL_H */
