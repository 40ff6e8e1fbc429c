// CSyncData: the settings-file object. Every settings file holds one record mirroring one
// slot of the settings table; this object reads, writes and copies those files. Its
// construction loads the common settings; the job flags and port tables are reset once, by
// the main dialog (see CPendraDlg), so making a CSyncData never disturbs a running link.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "settings/CFile.h"
#include "settings/SettingsTable.h"

inline constexpr int kSettingsRecordSize = 256;
// The bytes of a settings record beside its three texts, by the table of settings rows: the
// path's 0x0A, the byte rows before the prefix, the zero bytes that end the prefix and the
// suffix, the byte rows after it.
#define PENDRA_COUNT_BYTE_ROW(row, field, fallback) +1
inline constexpr int kSettingsHeadByteCount = 0 PENDRA_SETTINGS_HEAD_BYTE_ROWS(PENDRA_COUNT_BYTE_ROW);
inline constexpr int kSettingsTailByteCount = 0 PENDRA_SETTINGS_TAIL_BYTE_ROWS(PENDRA_COUNT_BYTE_ROW);
#undef PENDRA_COUNT_BYTE_ROW
inline constexpr int kSettingsRecordFixedBytes = 1 + kSettingsHeadByteCount + 2 + kSettingsTailByteCount;
// How many characters the path, the prefix and the suffix can hold together.
inline constexpr int kSettingsTextsTogether = kSettingsRecordSize - kSettingsRecordFixedBytes;
inline constexpr const char* kCommonFileName = "common.vel";

// The settings folder (see SettingsStorage.h).
std::string GetProgramFolder();
// A text from a collector made safe as one part of a file name: '/', '\\', bytes below
// 0x20, 0x7F, bytes of no whole UTF-8 character and each character that reorders or hides
// text (HiddenCharacterAt in CollectorText.h) become '_'; everything else stays.
std::string SafeFileNamePart(std::string text);
// The bare file name of a slot's settings file: "common.vel" for slot 256, otherwise the
// identity text of the collector on that port followed by ".vel". Bytes of the identity
// text that could change the path ('/', '\\', control bytes, 0x7F) become '_'. Empty for a
// slot outside the table.
std::string GetSettingsFileName(int slot);

// The settings record of a slot, or nothing when its texts would not fit 256 bytes.
std::optional<std::vector<uint8_t>> BuildSettingsRecord(int slot);
// The same record from a copy of a slot's settings taken earlier.
std::optional<std::vector<uint8_t>> BuildSettingsRecord(const SlotSettings& settings);
// The default common record: the default template path, 0x0A and the default bytes of the
// rows (the prefix and suffix empty).
std::vector<uint8_t> DefaultSettingsRecord();

class CSyncData {
public:
    // Loads the common settings.
    CSyncData();
    ~CSyncData() = default;
    CSyncData(const CSyncData&) = delete;
    CSyncData& operator=(const CSyncData&) = delete;

    // Decodes a record into every row of the slot. Never reads past `length` bytes; rows
    // whose bytes are missing (a short record, no 0x0A, a text without its zero byte) get
    // the built-in defaults.
    void ParseSettings(int slot, const uint8_t* rec, int length);
    // Loads slot 256, writing the default common file first when it cannot be opened.
    void LoadCommonSettings();
    // Why the common settings could not be loaded at the last LoadCommonSettings (the
    // settings folder is no folder, common.vel cannot be read); empty when they were.
    std::string StartupProblem() const { return problem_; }
    // Loads one slot; a missing device file is first created as a copy of the common file.
    // When the file cannot be read after that, the slot keeps its contents.
    // False when the slot's file could not be read.
    bool LoadSettings(int slot);
    // Writes the file of slot g_settingsSlot; false when the record does not fit 256 bytes
    // or the file could not be written (the old file is then left whole).
    bool SaveSettings();
    // Writes the default common record to the named file in the settings folder.
    bool WriteDefaultSettings(const std::string& name);
    // For every open port: replaces the collector's device file by a copy of the common
    // file and reloads the slot.
    void CopyCommonToConnected();

    // Builds the output line of the record just decoded for `port` into g_outLine; returns
    // its length (see FormatLine.cpp).
    int FormatLine(int port);
    // The same with a copy of the slot's settings taken earlier; `dataCut` is set when the
    // barcode data held a zero byte (the line's data ends there, the rest of the line follows).
    int FormatLine(int port, const SlotSettings& settings, bool* dataCut = nullptr);

    CFile file;
    std::string fileName;
    uint8_t record[kSettingsRecordSize] = {};
    int32_t recordLength = 0;

private:
    bool LoadSlotLocked(int slot, bool isCommon);
    bool ReadAndParseLocked(int slot);

    /// Guards file, fileName, record and recordLength: the user-interface thread and the
    /// Bluetooth check thread both load settings through the one object.
    std::mutex lock_;
    std::string problem_;
};
