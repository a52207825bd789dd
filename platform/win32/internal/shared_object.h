// Named system objects (mutexes, events) as small files mapped shared, the same
// layout in 32-bit and 64-bit processes, and the futex calls that wait on them.
//
// The objects of a user live in one directory, the first of these that is not
// another user's:
//   VEXA_OBJECT_DIR/vexa-objects-<uid>   when VEXA_OBJECT_DIR is set (alone);
//   $XDG_RUNTIME_DIR/vexa-objects        when that is the user's own private directory;
//   /run/vexa-objects-0                  for root (only root creates names in /run);
//   /dev/shm/vexa-objects-<uid>          (/tmp without /dev/shm), shared with all users;
//   $HOME/.vexa-objects                  (the home of the user's account) when another
//                                        user has taken the name in /dev/shm.
// So another user who takes a name in a shared directory does not keep the user
// from their objects. Processes of one user agree as long as they agree on
// XDG_RUNTIME_DIR (the sessions of a user share it).
// The directory is created 0700 by the user; it is opened without following links and
// refused unless it is a directory owned by the user that no one else may write
// into or enter (mode 0700 or 0750). So no other user can create or squat a name,
// and each object file is checked again (regular, owned by the user, no access
// for others, one link) before it is used.
//
// An object's file is named after the system root (a hash of its canonical path),
// the kind and the name. A process that has the object open holds a shared file
// lock on it; the process that closes it last removes the file. Creating, opening
// and removing happen under an exclusive lock on the directory, so a file is never
// removed while another process is opening it. A process that dies leaves its
// locks to the kernel; its file is removed by the next last closer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/win32/error.h"

namespace vexa::win32::internal {

class SharedObject {
public:
    // Opens the object `name` of `kind` ("mutex", "event") of `root`, `size` bytes,
    // creating it when no process has it. `initialize` runs on a new (zeroed)
    // object under the directory lock; `valid` tells whether an existing one has
    // the expected layout. `created` (may be null) says which of the two happened.
    // Errors: kInvalidName (empty or overlong name), kAccessDenied (the directory
    // or the file is not the user's own as described above, or cannot be made),
    // kInvalidHandle (an object of that name with another layout).
    static Result<std::unique_ptr<SharedObject>, Error> open(
        std::string_view kind, std::string_view name, const std::filesystem::path& root,
        std::size_t size, const std::function<void(void*)>& initialize,
        const std::function<bool(const void*)>& valid, bool* created = nullptr);
    // Unmaps it; removes the file when no other process has it open.
    ~SharedObject();
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;

    void* data() const { return data_; }

    // The directory of the calling user's objects (not checked or created here).
    static std::filesystem::path directory();
    // What keeps the user from an object directory, naming each place tried and
    // whose it is, for a tool to say; empty when there is one.
    static std::string directoryProblem();
    // File name of an object; nullopt for an empty or overlong name.
    static std::optional<std::string> fileName(std::string_view kind, std::string_view name,
                                               const std::filesystem::path& root);
    // Removes the object's file whoever has it open (for cleaning up a root no
    // longer used); processes that have it keep theirs.
    static void remove(std::string_view kind, std::string_view name,
                       const std::filesystem::path& root);

private:
    SharedObject(int fd, std::string file, void* data, std::size_t size)
        : fd_(fd), file_(std::move(file)), data_(data), size_(size) {}
    int fd_;
    std::string file_;
    void* data_;
    std::size_t size_;
};

// Futex operations on a 32-bit word of a shared mapping (not process-private).
// futexWait returns when woken, when *word != expected, on a signal or after
// `timeout` (nullopt: no limit); the caller re-checks the word in every case.
void futexWait(std::uint32_t* word, std::uint32_t expected,
               std::optional<std::chrono::nanoseconds> timeout);
void futexWake(std::uint32_t* word, int count);

// The kernel thread id of the calling thread.
std::uint32_t kernelThreadId();
// Whether the thread with that kernel id still runs (false when it is gone or a
// zombie). A reused id reads as running.
bool threadRuns(std::uint32_t tid);

}  // namespace vexa::win32::internal
