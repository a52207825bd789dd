// Event notification on the library core: registering input points and error-status
// notification with the driver, the window and the callbacks that receive the
// notices, and the notification thread of each open board.
//
// The notification thread (one per open board and process, started by the first
// successful registration) keeps one IOCTL_VEXA_WAIT_EVENT pending; when the driver
// completes it, the thread fetches the change records and the error-change flag and
// delivers each notice: records in ascending order, within a record slave IDs
// ascending, within a slave points ascending, the rising notice of a point before
// its falling one, then the error change. For every notice the message is posted to
// the board's window (when there is one) before the callback (when one is set) is
// called on the notification thread. The window and callbacks are read at each
// notice. No notice is delivered once QorExit has asked the thread to stop.
#pragma once

#include <cstdint>

#include "dll/library.h"
#include "dll/vexa.h"

namespace vexa::dll {

// Registers (or, kind 0, stops) notification of one input point's edges (kind 1
// rising, 2 falling, 3 both) for this process; on success `window` becomes the
// board's window (null for none) and the notification thread is started when the
// board has none. A refused registration changes neither window nor thread.
QorResult notifyInputChange(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                            std::int32_t point, std::int32_t kind, QorWindowHandle window);

// Mode 0 starts, mode 1 stops error-status notification for this process; window and
// thread as for notifyInputChange.
QorResult notifyErrorStatus(Library& library, std::int32_t deviceId, std::int32_t mode,
                            QorWindowHandle window);

// Sets the callback (null: none) and its user value; no request, no thread.
QorResult setInputChangeCallBack(Library& library, std::int32_t deviceId, QorNotifyProc proc,
                                 void* user);
QorResult setErrorStatusCallBack(Library& library, std::int32_t deviceId, QorNotifyProc proc,
                                 void* user);

}  // namespace vexa::dll
