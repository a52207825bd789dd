// Where a host's sockets live. Both the host and its clients derive every path
// from the system root, so they agree without any configuration file.
//
// Runtime directory of a root, for a host run by this process's user:
//   $VEXA_RUNTIME_DIR/vexa-<hash>  when VEXA_RUNTIME_DIR is set;
//   /run/vexa/vexa-<hash>          for root (/run/vexa: the service's RuntimeDirectory);
//   $XDG_RUNTIME_DIR/vexa-<hash>   when set and short enough;
//   <root>/vexa-run                otherwise (when short enough).
// <hash> is the hash of the root's real path. These are places where other users
// cannot create names (or, for VEXA_RUNTIME_DIR, the caller's choice); every path
// inside fits a Unix socket address (108 bytes). A client also looks at
// /run/vexa/vexa-<hash>, where a host run by root serves the root.
//   host.lock            held (flock) by the one running host of the root (0600)
//   control.sock         `vexa-devhost ctl` commands
//   i-<hash>.sock        one per enabled device interface
//
// A runtime directory is trusted only when it is a directory (not a link), owned
// by root, by the caller or by the owner of the system root, writable by nobody
// else, and in a parent where others cannot replace it (not writable by others,
// or sticky). Being owned by root is not enough: /tmp is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vexa::ipc {

// Largest socket path, terminating NUL included (sizeof sockaddr_un::sun_path).
inline constexpr size_t kMaxSocketPath = 108;

// FNV-1a, 64 bits. Stable across builds and machines.
uint64_t hash64(const std::string& text);

// The interface link name in the form every caller agrees on: any of the
// prefixes \??\, \\?\, \\.\ or \DosDevices\ removed, ASCII letters folded to
// lower case (link names are matched case-insensitively).
std::string normalizeLinkName(const std::string& linkOrPath);

// Runtime directory of a host run by this user for a root; the root must exist
// (its real path is hashed).
Result<std::string, std::string> runtimeDirFor(const std::string& root);

// What keeps this process from a host of `root` that runs: a runtime directory
// among the candidates that exists but may not be entered, whose it is and the
// group whose members may, e.g. "/run/vexa/vexa-0123...: permission denied (it
// belongs to user root (uid 0) and group vexa (gid 990), mode 0710; you are bob
// (uid 1001); the boards are for the members of group 'vexa')". Empty when
// nothing is in the way.
std::string accessProblem(const std::string& root);

// Creates the shared parent of root's runtime directories, /run/vexa (0755, as
// systemd's RuntimeDirectory= makes it), when `runtimeDir` lies in it and it is
// missing; other places are the caller's. The error names the directory.
Result<bool, std::string> prepareRuntimeParent(const std::string& runtimeDir);

// Where a client looks for the host of a root, in order: runtimeDirFor(root),
// then (for a caller other than root) the directory of a host run by root.
Result<std::vector<std::string>, std::string> runtimeDirCandidates(const std::string& root);

enum class DirTrust { Trusted, Absent, Untrusted };
// Whether `dir` may be trusted as the runtime directory of `root` (see above);
// `why` says what is wrong when it is Untrusted.
DirTrust checkRuntimeDir(const std::string& dir, const std::string& root, std::string* why);

// True when `dir`'s parent lets anyone replace it: writable by all without the
// sticky bit (or not to be examined at all).
bool parentReplaceableByOthers(const std::string& dir);

// The first candidate directory that exists, when it is trusted. Err: the text
// for the user, with `untrusted` set when a directory exists but is refused
// (otherwise no host serves the root).
Result<std::string, std::string> findRuntimeDir(const std::string& root, bool* untrusted);

// "name (uid N)" / "name (gid N)", or the number alone when it has no name.
std::string userName(uid_t uid);
std::string groupName(gid_t gid);

// What to tell a user whom the system refused a host's socket (EACCES): which
// directory or socket keeps them out, whose it is and its mode.
std::string describeRefusedSocket(const std::string& socketPath);

// Paths inside a runtime directory.
std::string interfaceSocketPath(const std::string& runtimeDir, const std::string& linkName);
std::string controlSocketPath(const std::string& runtimeDir);
std::string lockFilePath(const std::string& runtimeDir);

// Root + link name (or a \\?\ / \\.\ device path) -> interface socket path.
Result<std::string, std::string> interfaceSocketFor(const std::string& root,
                                                    const std::string& linkName);

}  // namespace vexa::ipc
