// Per-port runtime tables: everything the program knows about serial port COMn lives at
// index n of these fixed-size tables. There are no port objects.
//
// Elements shared between threads are atomics of the stated width. The receive thread
// publishes a completed reply or block by storing 0 into g_rxState (release); the command
// side reads the reply or block after it has loaded that 0 (acquire), so the plain bytes of
// g_dataBuf need no atomics of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int kPortCount = 256;
inline constexpr int kReplySize = 256;         // bytes of g_rxBuf per port
inline constexpr int kIdentSize = 11;          // bytes of g_modelReply / g_versionReply per port
inline constexpr int kBlockBufferSize = 4194304;  // bytes of a port's block buffer (4 MiB)

// g_portState values.
inline constexpr uint8_t kPortIdle = 0;
inline constexpr uint8_t kPortTried = 1;
inline constexpr uint8_t kPortOpen = 2;

// g_portMark values.
inline constexpr uint8_t kMarkAbsent = 0;
inline constexpr uint8_t kMarkFound = 1;
inline constexpr uint8_t kMarkAutoSyncPending = 3;

// g_portLink values.
inline constexpr uint8_t kLinkNone = 0;
inline constexpr uint8_t kLinkBluetooth = 1;
inline constexpr uint8_t kLinkMakerUsb = 2;
inline constexpr uint8_t kLinkOther = 3;

// g_rxState values.
inline constexpr uint32_t kRxIdle = 0;
inline constexpr uint32_t kRxRecordRequested = 10;
inline constexpr uint32_t kRxBlockHeader = 11;
inline constexpr uint32_t kRxBlockBody = 12;
inline constexpr uint32_t kRxBlockEnd = 13;
inline constexpr uint32_t kRxBurstHeader = 20;
inline constexpr uint32_t kRxBurstBody = 21;
inline constexpr uint32_t kRxReply = 100;
// Set by the command side after a failed transfer: every byte is dropped (like any state
// the machine does not know) until the port is quiet and returned to idle.
inline constexpr uint32_t kRxDiscard = 30;

using IdentEntry = std::atomic<char>[kIdentSize];
using ReplyEntry = std::atomic<uint8_t>[kReplySize];

extern std::atomic<int32_t> g_portHandle[kPortCount];
extern std::atomic<uint8_t> g_portMark[kPortCount];
extern std::atomic<uint8_t> g_portState[kPortCount];
extern std::atomic<uint8_t> g_portLink[kPortCount];
extern std::atomic<uint32_t> g_rxState[kPortCount];
extern std::atomic<int32_t> g_rxCount[kPortCount];
extern ReplyEntry g_rxBuf[kPortCount];
extern IdentEntry g_modelReply[kPortCount];
extern IdentEntry g_versionReply[kPortCount];
extern std::atomic<int32_t> g_recordCount[kPortCount];
extern std::atomic<uint8_t> g_longLength[kPortCount];
extern std::atomic<int32_t> g_dataLength[kPortCount];
extern std::atomic<uint8_t*> g_dataBuf[kPortCount];
extern std::atomic<int32_t> g_blockLength[kPortCount];
extern std::atomic<uint8_t> g_dataPending[kPortCount];

// Job hand-shake flags and the device list's row count.
extern std::atomic<uint8_t> g_commThreadRun;
extern std::atomic<uint8_t> g_btCheckRequest;
extern std::atomic<uint8_t> g_syncRequest;
extern std::atomic<uint8_t> g_syncBusy;
extern std::atomic<int32_t> g_listCount;

// True for a COM number that has an entry in the tables.
inline bool IsValidPort(int port) { return port >= 0 && port < kPortCount; }

// Brings every port entry to its start-up value: marks 0, model and version replies zeroed,
// handles -1, states, receive states, reply counts and record counts 0. Leaves the link
// kinds, reply bytes, length forms and block entries alone.
void ResetPortTables();

// Copies up to `count` bytes into the start of an identity entry, never more than the
// entry holds; the rest of the entry keeps its previous contents.
void StoreIdent(IdentEntry& entry, const uint8_t* bytes, size_t count);
// Makes the entry exactly the given bytes (at most the entry's size) followed by zero
// bytes: a reply replaces the whole previous identity, never only its start.
void ReplaceIdent(IdentEntry& entry, const uint8_t* bytes, size_t count);

// The entry read as text: from its first byte up to the first zero byte, at most the
// whole entry.
std::string IdentText(const IdentEntry& entry);

// The entry read as text starting at byte `from`: up to the next zero byte or the end of
// the entry (the serial number is the model reply's text from byte 4).
std::string IdentTextFrom(const IdentEntry& entry, size_t from);

// One byte of an entry (0 outside it).
char IdentByte(const IdentEntry& entry, size_t index);

// The model reply of a port as text (the collector's identity text).
std::string ModelText(int port);
