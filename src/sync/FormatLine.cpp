// CSyncData::FormatLine: the output line of the record just decoded.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "device/CollectorForm.h"
#include "device/PortTables.h"
#include "settings/SettingsTable.h"
#include "settings/SyncData.h"
#include "sync/DecodedRecord.h"
#include "sync/LineFormat.h"

// The position is the meaning: a one-byte-form code is its own index and a two-byte-form code sits
// 16 further on, so an entry added or removed in the middle renames every code after it. Both
// forms can name one symbology differently, as "EAN 13" at 0 and "EAN-13" at 37.
const char* const g_typeNames[kTypeNameCount] = {
    "EAN 13",        "EAN 8",        "UPCA",          "UPCE",        "Code 39",       "ITF-14",
    "Code 128",      "Interleaved 2of5", "CodaBar",   "GS1-128",     "Code 93",       "Code 35",
    "PDF417",        "Macro PDF417", "Bookland EAN",  "Unknown Type", "Code 32",      "Trioptic",
    "Korea Post",    "Aus. Post",    "British Post",  "Canada Post", "EAN-8",         "UPC-E",
    "GS1-128",       "Japan Post",   "KIX Post",      "Planet Code", "OCR",           "Postnet",
    "China Post",    "Micro PDF417", "TLC 39",        "PosiCode",    "Codabar",       "Code 39",
    "UPC-A",         "EAN-13",       "I2of5",         "IATA",        "MSI",           "Code 11",
    "Code 93",       "Code 128",     "Code 49",       "Matrix2of5",  "Plessey",       "Code 16K",
    "Codablock F",   "PDF417",       "QR/Micro QR",   "Telepen",     "VeriCode",      "Data Matrix",
    "MaxiCode",      "GS1 Composite", "GS1 Databar",  "Aztec Code",  "No Read",       "HanXin Code",
    "Unknown",
};

const char* TypeName(uint8_t code, bool longLength) {
    // The sum is an int, so a high code cannot wrap round to a valid index: two-byte code 21 gives
    // 37, "EAN-13", while 255 gives 271 and falls to "Unknown".
    const int index = code + FormOfLength(longLength).typeNameOffset;
    return index < kTypeNameCount ? g_typeNames[index] : "Unknown";
}

// The first two bytes hold year, month, day and the afternoon bit, the last two hour, minute and
// second, high byte first. Bytes 60 CB 21 C9 (hex) give "[2024/03/05:14:07:09]": hour 2 plus 12
// for the set lowest bit of 0x60CB.
std::string FormatStamp(const uint8_t stamp[4]) {
    const unsigned hi = stamp[0] * 256u + stamp[1];
    const unsigned lo = stamp[2] * 256u + stamp[3];
    const int afternoon = (hi & 1u) ? 12 : 0;
    char text[64];
    std::snprintf(text, sizeof text, "[%04d/%02d/%02d:%02d:%02d:%02d]", int(hi >> 10) + 2000, int((hi >> 6) & 0x0F),
                  int((hi >> 1) & 0x1F), int(lo >> 12) + afternoon, int((lo >> 6) & 0x3F), int(lo & 0x3F));
    return text;
}

namespace {
// Appends into g_outLine while there is room for the bytes and the closing zero byte.
class LineWriter {
public:
    void Put(std::string_view bytes) {
        if (bytes.empty()) return;  // also a delimiter code that writes nothing (no data pointer)
        // length_ never passes kOutLineSize - 1, so the unsigned subtraction cannot wrap. Once a
        // piece has not fitted, later ones are refused too, even short ones, or the line would
        // have a gap.
        if (overflow_ || bytes.size() > static_cast<size_t>(kOutLineSize - 1) - length_) {
            overflow_ = true;
            return;
        }
        std::memcpy(g_outLine + length_, bytes.data(), bytes.size());
        length_ += bytes.size();
    }
    int Finish() {
        if (overflow_) {
            // Pieces put before the overflow are still in the buffer; the zero byte hides them.
            g_outLine[0] = 0;
            return kLineTooLong;
        }
        g_outLine[length_] = 0;
        return static_cast<int>(length_);
    }

private:
    size_t length_ = 0;
    bool overflow_ = false;
};
}  // namespace

int CSyncData::FormatLine(int port) { return FormatLine(port, SlotSettings::Capture(port)); }

// Serial and type are each followed by the delimiter, status and time each preceded by it, so
// prefix, data and suffix stand together with no delimiter of their own.
int CSyncData::FormatLine(int port, const SlotSettings& settings, bool* dataCut) {
    if (dataCut) *dataCut = false;
    if (!IsValidPort(port)) return kLineTooLong;
    const std::string_view delimiter = DataDelimiterBytes(settings.dataDelim);
    LineWriter line;
    if (SlotSettings::OnUnlessZero(settings.attachSerial)) {
        line.Put("[" + IdentTextFrom(g_modelReply[port], 4) + "]");
        line.Put(delimiter);
    }
    if (SlotSettings::OnUnlessZero(settings.attachType)) {
        line.Put(TypeName(g_recType, CollectorFormOf(port).longLength));
        line.Put(delimiter);
    }
    line.Put(settings.prefix);
    if (g_recLength > 0) {
        // The data is text up to its first zero byte, as every destination reads a line;
        // what follows the data still goes after it, so the record stays one line.
        const int32_t n = g_recLength < kMaxRecordData ? g_recLength : kMaxRecordData;
        // The search stops at n bytes, so the data needs no closing zero byte.
        const void* zero = std::memchr(g_recData, 0, static_cast<size_t>(n));
        const size_t text = zero ? static_cast<size_t>(static_cast<const char*>(zero) - g_recData) : static_cast<size_t>(n);
        if (zero && dataCut) *dataCut = true;
        line.Put(std::string_view(g_recData, text));
    }
    line.Put(settings.suffix);
    if (g_recKind[0] == 0 && SlotSettings::OnUnlessZero(settings.appStatus)) {
        line.Put(delimiter);
        line.Put(std::to_string(g_recExtra));
    }
    if (SlotSettings::OnUnlessZero(settings.attachTime)) {
        line.Put(delimiter);
        line.Put(FormatStamp(g_recStamp));
    }
    // The record delimiter counts towards the size: a line that fits only without it is refused
    // whole.
    line.Put(RecordDelimiterBytes(settings.recordDelim));
    return line.Finish();
}
