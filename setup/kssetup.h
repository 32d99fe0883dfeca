/* The installer support library libkssetup.so: the functions a setup program
 * calls to prepare, check, repair or remove a Kestrin installation.
 *
 * Every text in and out is a zero-terminated Windows-1250 text; a null pointer
 * counts as an empty text. A text result points into a buffer of the library,
 * one per function, valid until the same function is called again or the
 * library is unloaded. Booleans are one byte, 0 or 1; integers 32-bit.
 *
 * The library works only while the calling setup program holds the machine lock
 * "{A24AC793-41EA-4643-B86E-6B59D2C6993D}" at load time; otherwise every function
 * returns its failure value and kssetup_last_error() says why. A function that
 * fails with an error returns 0, false or an empty text and leaves the message in
 * kssetup_last_error(); each call clears it first. */
#ifndef KSSETUP_H
#define KSSETUP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KSSETUP_EXPORT __attribute__((visibility("default")))

/* The message of the last failed call, empty after a successful one. */
KSSETUP_EXPORT const char* kssetup_last_error(void);

/* A running process whose program file name is `name` (letter case ignored). */
KSSETUP_EXPORT uint8_t kssetup_1(const char* name);
/* Opens the desktop's mail composer in the active session (the flag and the
 * seventh value change nothing). */
KSSETUP_EXPORT uint8_t kssetup_2(const char* address, const char* name, const char* subject, const char* body,
                                 const char* attachment, int32_t showDialog, int32_t unused);
/* Folders have no hidden attribute here: does nothing. */
KSSETUP_EXPORT void kssetup_4(const char* folder);
/* The network server's address found by a query on the local network (the
 * settings LanHubAddress and LanHubPort say where it goes), empty when none answered. */
KSSETUP_EXPORT const char* kssetup_23(void);
/* 1 when a network server at address:port answers a ping within `timeOut` ms, else 0. */
KSSETUP_EXPORT int32_t kssetup_28(const char* address, int32_t port, int32_t timeOut);
/* Hidden location values: (Data) 5/6/7, (Open) 19/20/21, (Shell) 25/26/27 (read, store, delete). */
KSSETUP_EXPORT const char* kssetup_5(void);
KSSETUP_EXPORT void kssetup_6(const char* folder);
KSSETUP_EXPORT void kssetup_7(void);
KSSETUP_EXPORT const char* kssetup_19(void);
KSSETUP_EXPORT void kssetup_20(const char* folder);
KSSETUP_EXPORT void kssetup_21(void);
KSSETUP_EXPORT const char* kssetup_25(void);
KSSETUP_EXPORT void kssetup_26(const char* folder);
KSSETUP_EXPORT void kssetup_27(void);
/* A new users.dat with the parent account and the first child. */
KSSETUP_EXPORT uint8_t kssetup_9(const char* dbDir, const char* parentName, const char* parentPassword,
                                 const char* childName, const char* childPassword);
/* The parent's name, empty when there is none. */
KSSETUP_EXPORT const char* kssetup_10(const char* dbDir);
/* The parent's credentials are right (false on any error). */
KSSETUP_EXPORT uint8_t kssetup_11(const char* dbDir, const char* name, const char* password);
/* The parent login dialog (or a terminal prompt); true when the parent logged in. */
KSSETUP_EXPORT uint8_t kssetup_13(const char* dbDir);
/* Stops the trays and the service (14) or only the trays (15); the exchange's result. */
KSSETUP_EXPORT int32_t kssetup_14(void);
KSSETUP_EXPORT int32_t kssetup_15(void);
/* Writes the restore driver's "Sentry.cfg"; true when the first path was written. */
KSSETUP_EXPORT uint8_t kssetup_16(const char* firstPath, const char* secondPath);
/* There is no restore driver here: false. */
KSSETUP_EXPORT uint8_t kssetup_17(void);
/* Converts a version 1.0 users.dat; true when the file could be opened. */
KSSETUP_EXPORT uint8_t kssetup_29(const char* dbDir);
/* Seals a text (printable result) and opens a sealed one (empty when altered). */
KSSETUP_EXPORT const char* kssetup_30(const char* text);
KSSETUP_EXPORT const char* kssetup_31(const char* text);
/* Remembers proxy values (null or empty keeps the remembered one) and writes them
 * into folder/"Kestrin.ini". */
KSSETUP_EXPORT void kssetup_38(const char* server, const char* port, const char* userName, const char* password);
KSSETUP_EXPORT void kssetup_39(const char* folder);
/* The disk-protection product found (0..4) and its name by the index's lowest byte. */
KSSETUP_EXPORT int32_t kssetup_40(void);
KSSETUP_EXPORT const char* kssetup_41(int32_t index);

#ifdef __cplusplus
}
#endif

#endif
