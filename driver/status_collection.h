// The accumulated error status of a device: the collection step that reads the
// board's master and slave statuses into it, and the list a request gets from it.
//
// The tables (master flags, status tables) are written by the interrupt service and
// by request paths; everything here runs under the interrupt's lock, either in the
// interrupt service itself or in a step run in step with the interrupt under the
// device lock. The board is read through the raw (*InService) primitives.
#pragma once

#include "driver/device_record.h"
#include "driver/vexa_ioctl.h"

namespace vexa::driver {

// The collection step: master flags |= the master status's error bits (and bit 0
// when the master is not in normal operation); when the master reports slave
// statuses, the status of every present slave whose error-map bit is set is ORed
// into its table entry. Nothing is read when no board is set up.
void CollectStatuses(DeviceRecord& device);

// Fills the block's list from the tables: every nonzero low-table entry in ID order,
// then every nonzero high-table entry (ID 0x200 + index), at most 128; count and the
// master flags likewise. Without `refreshed` bit 4 (ID duplicated, which only a
// status refresh finds) is cleared in every listed status; the tables keep it. The
// block's other fields are left as they are.
void ListStatuses(const DeviceRecord& device, VEXA_ERROR_STATUS_BLOCK& block, bool refreshed);

// Request context, device lock held: the collection step in step with the interrupt,
// its list discarded (before slave accesses, so that statuses present before the
// access are kept).
void CollectStatusesInStep(DeviceRecord& device) REQUIRES(device.deviceLock);

// Request context, device lock held: the board's error reset (nothing without a
// board) and the accumulated status emptied: the reset's clear step first, then the
// reset command and the emptying in one step with the interrupt, so an event the
// board reports after the reset reaches the tables and stays there.
void ResetAndClearStatuses(DeviceRecord& device) REQUIRES(device.deviceLock);

}  // namespace vexa::driver
