// The argument-string options. This module only parses: it sets option
// fields of the DeviceExtension and the interrupt level to apply, and never
// touches the chip.
#ifndef CARDSCSI_MINIPORT_OPTIONS_H
#define CARDSCSI_MINIPORT_OPTIONS_H

#include "../state/records.h"

// Only a slash or hyphen within the first OPTION_SCAN_LIMIT characters starts
// an option; its keyword and value may reach beyond.
#define OPTION_SCAN_LIMIT 80

// Writes the adapter's default settings (the fields the options may change,
// and the negotiation proposal of every unit).
void WriteDefaultSettings(DeviceExtension* Ext);

// Applies the options of Args (NUL-terminated, or NULL for none) to Ext, and
// stores an "IRQ" value in *InterruptLevel. Never fails: text that is not an
// option is skipped.
void ApplyOptions(DeviceExtension* Ext, const CHAR* Args, ULONG* InterruptLevel);

#endif  // CARDSCSI_MINIPORT_OPTIONS_H
