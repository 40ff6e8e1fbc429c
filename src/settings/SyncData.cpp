#include "settings/SyncData.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "device/PortTables.h"
#include "settings/CollectorText.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"

namespace {

// The byte rows in record order: those after the path's 0x0A, then those after the
// suffix's zero byte.
struct ByteField {
    SettingsByteRow* row;
    char SettingsDefaults::*fallback;
    char SlotSettings::*copied;  // the row in a slot's copy
};
#define PENDRA_BYTE_FIELD(row, field, fallback) {&row, &SettingsDefaults::field, &SlotSettings::field},
const ByteField kHeadFields[] = {PENDRA_SETTINGS_HEAD_BYTE_ROWS(PENDRA_BYTE_FIELD)};
const ByteField kTailFields[] = {PENDRA_SETTINGS_TAIL_BYTE_ROWS(PENDRA_BYTE_FIELD)};
#undef PENDRA_BYTE_FIELD
constexpr int kHeadFieldCount = static_cast<int>(std::size(kHeadFields));
constexpr int kTailFieldCount = static_cast<int>(std::size(kTailFields));
static_assert(kHeadFieldCount == kSettingsHeadByteCount && kTailFieldCount == kSettingsTailByteCount);

// Stores record byte `index` into the field, or the field's default when the record ends
// before it.
void StoreField(const ByteField& field, int slot, const uint8_t* rec, int length, int index) {
    char value = index < length ? static_cast<char>(rec[index]) : kSettingsDefaults.*field.fallback;
    (*field.row)[slot].store(value, std::memory_order_relaxed);
}

// Finds the zero byte that ends a text starting at `from`; -1 when the record ends first.
int FindTerminator(const uint8_t* rec, int length, int from) {
    for (int i = from; i < length; ++i)
        if (rec[i] == 0) return i;
    return -1;
}

std::string TextOf(const uint8_t* rec, int from, int to) {
    return std::string(reinterpret_cast<const char*>(rec) + from, static_cast<size_t>(to - from));
}

void StoreText(SettingsTextRow& row, int slot, const std::string& text, const std::string& fallback) {
    if (!row.Set(slot, text)) row.Set(slot, fallback);
}

// A settings file is one record of at most 256 bytes; anything far larger is no settings
// file and is not copied.
constexpr size_t kMostSettingsFileBytes = 1 << 20;

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
    CFile in;
    if (!in.Open(path, CFile::Mode::Read)) return std::nullopt;
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t got;
    while ((got = in.Read(chunk, sizeof chunk)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() > kMostSettingsFileBytes) return std::nullopt;
    }
    if (in.Failed()) return std::nullopt;
    return bytes;
}

// Creates `to` as a copy of `from`; fails when `to` exists already or `from` cannot be
// read as a file (a FIFO is never waited on).
bool CopyToNewFile(const std::string& from, const std::string& to) {
    auto bytes = ReadWholeFile(from);
    if (!bytes) return false;
    CFile out;
    if (!out.Open(to, CFile::Mode::CreateNew)) return false;
    bool ok = out.Write(bytes->data(), bytes->size()) && out.Sync();
    ok = out.Close() && ok;
    if (!ok) {
        std::error_code ignored;
        std::filesystem::remove(platform::FsPath(to), ignored);
    }
    return ok;
}

}  // namespace

std::string SafeFileNamePart(std::string text) {
    for (char& c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) c = '_';
    }
    text = WholeUtf8(std::move(text), '_');
    // A character that reorders or hides the name's text (a right-to-left override) is one '_'.
    std::string safe;
    for (size_t i = 0; i < text.size();) {
        if (const size_t hidden = HiddenCharacterAt(text, i)) {
            safe += '_';
            i += hidden;
        } else {
            safe += text[i++];
        }
    }
    return safe;
}

std::string GetSettingsFileName(int slot) {
    if (slot == kCommonSlot) return kCommonFileName;
    if (!IsValidPort(slot)) return {};
    std::string stem = SafeFileNamePart(ModelText(slot));
    // A collector calling itself "common" must not read or overwrite the common settings.
    // The longer stem cannot be another collector's: identities are at most 11 bytes.
    std::string folded = stem;
    if (platform::FileNamesIgnoreCase())
        for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (folded == "common") stem += "_collector";
    return stem + ".vel";
}

std::optional<std::vector<uint8_t>> BuildSettingsRecord(int slot) {
    if (!IsValidSlot(slot)) return std::nullopt;
    return BuildSettingsRecord(SlotSettings::Capture(slot));
}

std::optional<std::vector<uint8_t>> BuildSettingsRecord(const SlotSettings& settings) {
    if (settings.path.size() + settings.prefix.size() + settings.suffix.size() + static_cast<size_t>(kSettingsRecordFixedBytes) >
        static_cast<size_t>(kSettingsRecordSize))
        return std::nullopt;
    std::vector<uint8_t> rec(settings.path.begin(), settings.path.end());
    rec.push_back(0x0A);
    for (const auto& field : kHeadFields) rec.push_back(static_cast<uint8_t>(settings.*field.copied));
    rec.insert(rec.end(), settings.prefix.begin(), settings.prefix.end());
    rec.push_back(0);
    rec.insert(rec.end(), settings.suffix.begin(), settings.suffix.end());
    rec.push_back(0);
    for (const auto& field : kTailFields) rec.push_back(static_cast<uint8_t>(settings.*field.copied));
    return rec;
}

std::vector<uint8_t> DefaultSettingsRecord() {
    std::string path = DefaultTemplatePath();
    std::vector<uint8_t> rec(path.begin(), path.end());
    rec.push_back(0x0A);
    for (const auto& field : kHeadFields) rec.push_back(static_cast<uint8_t>(kSettingsDefaults.*field.fallback));
    rec.push_back(0);  // empty prefix
    rec.push_back(0);  // empty suffix
    for (const auto& field : kTailFields) rec.push_back(static_cast<uint8_t>(kSettingsDefaults.*field.fallback));
    return rec;
}

CSyncData::CSyncData() { LoadCommonSettings(); }

void CSyncData::ParseSettings(int slot, const uint8_t* rec, int length) {
    if (!IsValidSlot(slot) || rec == nullptr || length < 0) return;
    std::lock_guard rows(SettingsRowsLock());
    int newline = -1;
    for (int i = 0; i < length; ++i) {
        if (rec[i] == 0x0A) {
            newline = i;
            break;
        }
    }
    // Without the 0x0A the bytes are not a settings record: every row gets its default.
    int pathEnd = newline < 0 ? 0 : newline;
    int textEnd = FindTerminator(rec, pathEnd, 0);  // a zero byte ends the path text early
    std::string path = newline < 0 ? DefaultTemplatePath() : TextOf(rec, 0, textEnd < 0 ? pathEnd : textEnd);
    StoreText(g_setPath, slot, path, DefaultTemplatePath());
    int fieldLength = newline < 0 ? 0 : length;

    int i = pathEnd;
    for (int k = 0; k < kHeadFieldCount; ++k) StoreField(kHeadFields[k], slot, rec, fieldLength, i + 1 + k);

    int prefixStart = i + 1 + kHeadFieldCount;
    int prefixEnd = newline < 0 ? -1 : FindTerminator(rec, length, prefixStart);
    int suffixStart = prefixEnd + 1;
    int suffixEnd = prefixEnd < 0 ? -1 : FindTerminator(rec, length, suffixStart);
    StoreText(g_setPrefix, slot, prefixEnd < 0 ? std::string() : TextOf(rec, prefixStart, prefixEnd), "");
    StoreText(g_setSuffix, slot, suffixEnd < 0 ? std::string() : TextOf(rec, suffixStart, suffixEnd), "");
    int tailLength = suffixEnd < 0 ? 0 : length;
    for (int k = 0; k < kTailFieldCount; ++k) StoreField(kTailFields[k], slot, rec, tailLength, suffixEnd + 1 + k);
}

bool CSyncData::ReadAndParseLocked(int slot) {
    recordLength = static_cast<int32_t>(file.Read(record, sizeof record));
    // A file that opens but cannot be read (a folder, an I/O error) leaves the slot as it was.
    const bool read = !file.Failed();
    if (read) ParseSettings(slot, record, recordLength);
    file.Close();
    return read;
}

void CSyncData::LoadCommonSettings() {
    std::lock_guard guard(lock_);
    problem_.clear();
    const std::string folder = GetProgramFolder();
    std::error_code ec;
    if (!std::filesystem::is_directory(platform::FsPath(folder), ec)) {
        problem_ = "The settings folder " + folder + " is not a folder that can be used";
        return;
    }
    if (!LoadSlotLocked(kCommonSlot, true)) {
        std::string why = file.Error();
        problem_ = "The common settings file " + JoinPath(folder, kCommonFileName) + " cannot be read" +
                   (why.empty() ? "" : " (" + why + ")");
    }
}

bool CSyncData::LoadSettings(int slot) {
    std::lock_guard guard(lock_);
    return LoadSlotLocked(slot, false);
}

bool CSyncData::LoadSlotLocked(int slot, bool isCommon) {
    if (!IsValidSlot(slot)) return false;
    const std::string folder = GetProgramFolder();
    fileName = GetSettingsFileName(slot);
    const std::string path = JoinPath(folder, fileName);
    if (!file.Open(path, CFile::Mode::Read)) {
        std::error_code ec;
        const bool exists = std::filesystem::symlink_status(platform::FsPath(path), ec).type() != std::filesystem::file_type::not_found;
        if (isCommon && exists) {
            // Something is there that cannot be read (a folder, a FIFO, no permission): it
            // is reported, never replaced by the defaults.
            return false;
        }
        if (isCommon) {
            WriteDefaultSettings(fileName);
        } else if (slot != kCommonSlot) {
            CopyToNewFile(JoinPath(folder, kCommonFileName), path);  // fails when the file exists or common.vel is missing
        }
        if (!file.Open(path, CFile::Mode::Read)) return false;
    }
    return ReadAndParseLocked(slot);
}

bool CSyncData::SaveSettings() {
    std::lock_guard guard(lock_);
    int slot = g_settingsSlot;
    if (!IsValidSlot(slot)) return false;
    fileName = GetSettingsFileName(slot);
    auto rec = BuildSettingsRecord(slot);
    if (!rec) return false;
    recordLength = static_cast<int32_t>(rec->size());
    std::memcpy(record, rec->data(), rec->size());
    return platform::WriteFileAtomically(JoinPath(GetProgramFolder(), fileName), record,
                                         static_cast<size_t>(recordLength));
}

bool CSyncData::WriteDefaultSettings(const std::string& name) {
    auto rec = DefaultSettingsRecord();
    return platform::WriteFileAtomically(JoinPath(GetProgramFolder(), name), rec.data(), rec.size());
}

void CSyncData::CopyCommonToConnected() {
    std::lock_guard guard(lock_);
    const std::string folder = GetProgramFolder();
    for (int n = 0; n < kPortCount; ++n) {
        if (g_portState[n] != kPortOpen) continue;
        fileName = GetSettingsFileName(n);
        // The device file is replaced in one step, so it is never missing in between; when
        // the common file cannot be read the device file stays as it was.
        if (auto common = ReadWholeFile(JoinPath(folder, kCommonFileName)))
            platform::WriteFileAtomically(JoinPath(folder, fileName), common->data(), common->size());
        LoadSlotLocked(n, false);
    }
}
