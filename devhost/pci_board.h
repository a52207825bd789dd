// The `pci` board kind: a real MorvaneQORNET board reached from user space, without
// a kernel module of ours (pci_sysfs.h says where the files are):
//
// - identity: vendor and device files; the revision (board id) and the variant byte
//   (0x40) from the config file, read when the board is created;
// - ports: 16- and 32-bit pread/pwrite of resource0 at the port offset, as the
//   driver makes them; a device that is gone reads all ones;
// - interrupt: the UIO node of uio_pci_generic. A thread of the board waits in
//   poll/read for the next interrupt count (the kernel then holds the device's INTx
//   masked) and asserts the board's interrupt line. The driver's 32-bit read of the
//   interrupt status acknowledges it: the line drops and INTx is unmasked (writing 1
//   to the node), so a device that still asserts interrupts again at once. A line
//   that a whole service round leaves unacknowledged (the device is off, or nobody
//   is connected) drops and stays masked until the driver touches the board again:
//   it does not spin.
// - hot unplug: the UIO node or the resource file failing as a removed device's do
//   (ENODEV, EIO, end of file) makes the board's thread report it gone (surprise
//   removal); `ctl rescan` plugs it back in when its folder is there again.
//
//   --board pci:DOMAIN:BUS:DEV.FN   that device
//   --board pci                     every device of the board's identity, in bus order
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devhost/boards.h"
#include "platform/base/result.h"

namespace vexa::host {

// The device is there and is the board (checked when the command line is read).
std::string checkPciBoard(const BoardChoice& choice);
// `pci`: one `pci:ADDRESS` per board found; an error when there is none.
Result<std::vector<BoardChoice>, std::string> expandPciBoards(const BoardChoice& choice);
// Opens the device's files; the error names the file and what to do.
Result<std::unique_ptr<BoardBackend>, std::string> createPciBoard(const BoardChoice& choice,
                                                                  const BoardContext& context);

}  // namespace vexa::host
