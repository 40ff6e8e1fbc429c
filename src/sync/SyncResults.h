// The result codes of a synchronisation and of its destination, which are also event codes
// of the log, and the log's own event codes.
#pragma once

// Synchronisation and destination result codes (also event codes of the log).
inline constexpr int kResultOk = 0;
inline constexpr int kResultNotConnected = 3;
inline constexpr int kResultOpenFailed = 4;
inline constexpr int kResultExcelFailed = 6;
inline constexpr int kResultNotepadFailed = 7;
inline constexpr int kResultNoRecords = 8;
inline constexpr int kResultTransferFailed = 12;
// The collector refused the record count or did not answer it (it may hold records).
inline constexpr int kResultCountFailed = 13;
// The collector reported more records than it could send.
inline constexpr int kResultCountImpossible = 14;
// The slot's destination code is none of File, Excel, NotePad.
inline constexpr int kResultUnknownDestination = 15;

// Log-only event codes.
inline constexpr int kEventConnected = 1;
inline constexpr int kEventDisconnected = 2;
inline constexpr int kEventSyncStarted = 10;
inline constexpr int kEventSyncFinished = 11;
