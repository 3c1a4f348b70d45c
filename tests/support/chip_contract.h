// The chip's register offsets and the bus status values as the register
// contract gives them, written here as numbers, for the tests that check
// the driver's register sequences. The tests never take a register or a
// value from the driver's own headers: a wrong constant there would agree
// with itself.
#pragma once

namespace contract {

// Offsets from the chip's base.
inline constexpr unsigned kData = 0;
inline constexpr unsigned kBus = 1;
inline constexpr unsigned kCtrl = 2;
inline constexpr unsigned kSync = 3;
inline constexpr unsigned kMode = 4;
inline constexpr unsigned kReg5 = 5;
inline constexpr unsigned kScratch = 7;
inline constexpr unsigned kIdBus = 8;
inline constexpr unsigned kReg9 = 9;
inline constexpr unsigned kWide = 11;
inline constexpr unsigned kFifo = 12;
inline constexpr unsigned kFifoCount = 14;

// SCSI_BUS read: REQ, and BSY with the phase lines (the phase codes).
inline constexpr unsigned kReq = 0x10;
inline constexpr unsigned kBusDataOut = 0x01;
inline constexpr unsigned kBusDataIn = 0x05;
inline constexpr unsigned kBusCommand = 0x09;
inline constexpr unsigned kBusMsgOut = 0x0B;
inline constexpr unsigned kBusStatus = 0x0D;
inline constexpr unsigned kBusMsgIn = 0x0F;

}  // namespace contract
