// The steps of a script that drives a tool's windows, and the queue they arrive in.
//
// One step a line; `#` at the start of a word outside quotes starts a comment.
// Words are separated by blanks; a word in double quotes may hold blanks and the
// escapes \\ \" \n \t. The steps:
//   dump                          the active window (or the open box)
//   click ID                      a push button or check box
//   dblclick ID ROW               a list or list view; ROW -1 is the empty space
//   select ID ROW                 a combo box, list or list view; ROW -1 clears
//   type ID TEXT                  replaces an edit's text
//   key enter|escape
//   close                         the system menu's Close of the active window
//   wait-for ID TEXT [SECONDS]    until the control's text or one of its rows
//                                 contains TEXT (default 10 s, at most a day)
//   wait-box [SECONDS]            until a message box or save dialog opens (one
//                                 that a worker opens later; default 10 s)
//   wait-for box TEXT [SECONDS]   until a message box with TEXT in its caption or
//                                 text opens (another box or a save dialog fails)
//   sleep MS                      (at most a day)
//   answer ok|cancel|yes|no       the open message box (cancel: also a save dialog)
//   save PATH                     the open save-file dialog
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace vexa::ui {

class Application;

struct Step {
    enum class Kind : std::uint8_t {
        kDump,
        kClick,
        kDblClick,
        kSelect,
        kType,
        kKey,
        kClose,
        kWaitFor,
        kWaitBox,
        kSleep,
        kAnswer,
        kSave,
        kCall,  // a test's own action
    };
    Kind kind = Kind::kDump;
    int line = 0;
    std::string source;  // the step as written
    int id = 0;
    int row = 0;
    std::string text;      // type, wait-for, wait-for box, save
    bool enter = false;    // key: enter (else escape)
    int answer = 0;        // kIdOk, kIdCancel, kIdYes, kIdNo
    double seconds = 10;   // wait-for, wait-box
    int milliseconds = 0;  // sleep
    std::function<void(Application&)> call;
};

// A step from one line: nothing for a blank line or a comment; an error text for a
// line that is no step.
Result<std::optional<Step>, std::string> parseStep(std::string_view line, int lineNumber);

// Steps as they arrive, from any thread; taken on the dialog thread.
class StepQueue {
public:
    struct Item {
        int line = 0;
        std::string text;                        // a line of the script
        std::function<void(Application&)> call;  // or a test's action
    };

    // A whole script; the queue is closed after it.
    static std::shared_ptr<StepQueue> fromText(std::string_view text);
    // Lines read from `in` by a thread of its own (detached: it may stay blocked in
    // a read); the queue closes at the end of the stream.
    static std::shared_ptr<StepQueue> fromStream(std::istream& in);

    void pushLine(std::string text);
    void pushCall(std::function<void(Application&)> call);
    // No more items will come.
    void close();

    bool available() const;
    // Closed and empty.
    bool finished() const;
    std::optional<Item> take();
    // Called (without the queue's lock) after every push and close.
    void setWake(std::function<void()> wake);

private:
    void pushed();

    // Guards every member below. Taken alone; the wake function is called without it.
    mutable std::mutex mu_;
    std::deque<Item> items_;
    bool closed_ = false;
    int lines_ = 0;
    std::function<void()> wake_;
};

}  // namespace vexa::ui
