/*
 * Maps each ExtField to the byte offset of its member in DeviceExtension, using offsetof on the
 * layout declared in state/records.h. The enum value is the only input, and no instance is read.
 */
#include "miniport.h"

#include <cstddef>

#include "state/records.h"

namespace host {

std::size_t HostMiniport::offset_of(ExtField field) const {
  switch (field) {
    case ExtField::kActiveUnit: return offsetof(DeviceExtension, ActiveUnit);
    case ExtField::kSdtrSent: return offsetof(DeviceExtension, SdtrSent);
    case ExtField::kSyncPeriodRequest: return offsetof(DeviceExtension, SyncPeriodRequest);
    case ExtField::kSyncOffsetRequest: return offsetof(DeviceExtension, SyncOffsetRequest);
    case ExtField::kResetDelayRemaining: return offsetof(DeviceExtension, ResetDelayRemaining);
    case ExtField::kScanMode: return offsetof(DeviceExtension, ScanMode);
    case ExtField::kSyncPeriodAgreed: return offsetof(DeviceExtension, SyncPeriodAgreed);
    case ExtField::kSyncOffsetAgreed: return offsetof(DeviceExtension, SyncOffsetAgreed);
    case ExtField::kSyncRegister: return offsetof(DeviceExtension, SyncRegister);
  }
  // Every enumerator listed returns from the switch. A value outside them falls through to offset
  // 0.
  return 0;
}

}  // namespace host
