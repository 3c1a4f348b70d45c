#include "options.h"

namespace {

enum OptionKind : UCHAR {
    OPT_RESET,
    OPT_PCIC,
    OPT_IRQ,
    OPT_8BIT,
    OPT_16BIT,
    OPT_32BIT,
    OPT_CDELAY,
    OPT_VID,
    OPT_PARITYOFF,
    OPT_NS,
    OPT_AS,
    OPT_ND,
    OPT_CHECK,
};

struct OptionKeyword {
    const CHAR* Text;
    UCHAR Kind;
    UCHAR Advance;     // added to the position of the slash when the keyword matches
    UCHAR ValueWidth;  // fixed-width hex digits read at the position of the slash + Advance
};

// Tested in this order; the first match wins.
const OptionKeyword OptionKeywords[] = {
    {"RESET=", OPT_RESET, 7, 2},
    {"PCIC:", OPT_PCIC, 6, 0},
    {"PCIC=", OPT_PCIC, 6, 0},
    {"IRQ:", OPT_IRQ, 5, 2},
    {"IRQ=", OPT_IRQ, 5, 2},
    {"8bit", OPT_8BIT, 0, 0},
    {"16bit", OPT_16BIT, 0, 0},
    {"32bit", OPT_32BIT, 0, 0},
    {"CDELAY:", OPT_CDELAY, 8, 4},
    {"CDELAY=", OPT_CDELAY, 8, 4},
    {"VID:", OPT_VID, 5, 4},
    {"VID=", OPT_VID, 5, 4},
    {"PARITYOFF", OPT_PARITYOFF, 0, 0},
    {"NS", OPT_NS, 3, 0},
    {"AS", OPT_AS, 3, 0},
    {"ND", OPT_ND, 3, 0},
    {"CHECK", OPT_CHECK, 0, 0},
};

ULONG StringLength(const CHAR* s) {
    ULONG n = 0;
    while (s[n] != 0) {
        n++;
    }
    return n;
}

// Characters compare equal when they are equal with bit 0x20 set in both,
// so letters match in either case. The end of the string matches nothing.
BOOLEAN KeywordAt(const CHAR* Args, ULONG Length, ULONG At, const CHAR* Keyword) {
    for (ULONG i = 0; Keyword[i] != 0; i++) {
        if (At + i >= Length) {
            return FALSE;
        }
        if ((static_cast<UCHAR>(Args[At + i]) | 0x20) != (static_cast<UCHAR>(Keyword[i]) | 0x20)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Exactly Width characters from At: hex digits accumulate, any other
// character is skipped but still counts. The end of the string cuts the value
// short, keeping the digits read before it.
ULONG HexValueAt(const CHAR* Args, ULONG Length, ULONG At, ULONG Width) {
    ULONG value = 0;
    for (ULONG i = 0; i < Width && At + i < Length; i++) {
        CHAR c = Args[At + i];
        if (c >= '0' && c <= '9') {
            value = value * 16 + static_cast<ULONG>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            value = value * 16 + static_cast<ULONG>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            value = value * 16 + static_cast<ULONG>(c - 'a' + 10);
        }
    }
    return value;
}

// The selector character of NS, AS and ND: a digit marks the one target
// (digit AND 7); anything else, the end of the string included, marks all.
void MarkTargets(UCHAR* Flags, const CHAR* Args, ULONG Length, ULONG At) {
    CHAR c = At < Length ? Args[At] : 0;
    if (c >= '0' && c <= '9') {
        Flags[(c - '0') & 7] = 1;
        return;
    }
    for (ULONG t = 0; t < MAX_TARGETS; t++) {
        Flags[t] = 1;
    }
}

}  // namespace

void WriteDefaultSettings(DeviceExtension* Ext) {
    for (ULONG t = 0; t < MAX_TARGETS; t++) {
        Ext->AsyncOnly[t] = 0;
        Ext->NoDisconnect[t] = 0;
        Ext->SkipTarget[t] = 0;
        for (ULONG l = 0; l < MAX_LUNS; l++) {
            Ext->SdtrSent[t][l] = 0;
            Ext->SyncPeriodRequest[t][l] = 25;
            Ext->SyncOffsetRequest[t][l] = 16;
        }
    }
    Ext->ResetDelay = 0;
    Ext->ResetDelayEnabled = 0;
    Ext->SocketVendorId = 0;
    Ext->ScanMode = 0;
    Ext->TransferWidth = 4;
    Ext->CommandByteDelay = 0;
}

void ApplyOptions(DeviceExtension* Ext, const CHAR* Args, ULONG* InterruptLevel) {
    if (Args == nullptr) {
        return;
    }
    const ULONG length = StringLength(Args);
    for (ULONG p = 0; p < OPTION_SCAN_LIMIT && p < length; p++) {
        if (Args[p] != '/' && Args[p] != '-') {
            continue;
        }
        for (const OptionKeyword& k : OptionKeywords) {
            if (!KeywordAt(Args, length, p + 1, k.Text)) {
                continue;
            }
            const ULONG at = p + k.Advance;
            const ULONG value = k.ValueWidth ? HexValueAt(Args, length, at, k.ValueWidth) : 0;
            switch (k.Kind) {
                case OPT_RESET:
                    Ext->ResetDelay = value * 1000;
                    Ext->ResetDelayEnabled = 1;
                    break;
                case OPT_IRQ:
                    *InterruptLevel = value;
                    break;
                case OPT_8BIT:
                    Ext->TransferWidth = 1;
                    break;
                case OPT_16BIT:
                    Ext->TransferWidth = 2;
                    break;
                case OPT_32BIT:
                    Ext->TransferWidth = 4;
                    break;
                case OPT_CDELAY:
                    Ext->CommandByteDelay = value;
                    break;
                case OPT_VID:
                    Ext->SocketVendorId = static_cast<USHORT>(value & 0xFFFF);
                    break;
                case OPT_NS:
                    MarkTargets(Ext->SkipTarget, Args, length, at);
                    break;
                case OPT_AS:
                    MarkTargets(Ext->AsyncOnly, Args, length, at);
                    break;
                case OPT_ND:
                    MarkTargets(Ext->NoDisconnect, Args, length, at);
                    break;
                case OPT_CHECK:
                    Ext->ScanMode = 1;
                    break;
                default:  // PCIC and PARITYOFF are accepted without effect
                    break;
            }
            p += k.Advance;
            break;
        }
    }
}
