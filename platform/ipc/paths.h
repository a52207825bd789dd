// Where a host's sockets live. Both the host and its clients derive every path
// from the system root, so they agree without any configuration file.
//
// Runtime directory: <base>/vexa-<hash of the root's real path>, where <base> is
// $VEXA_RUNTIME_DIR when set, else $XDG_RUNTIME_DIR when set and short enough,
// else /tmp. Every path inside fits a Unix socket address (108 bytes) whatever
// the length of the root's path.
//   host.lock            held (flock) by the one running host of the root
//   control.sock         `vexa-devhost ctl` commands
//   i-<hash>.sock        one per enabled device interface
#pragma once

#include <cstdint>
#include <string>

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

// Runtime directory for a root; the root must exist (its real path is hashed).
Result<std::string, std::string> runtimeDirFor(const std::string& root);

// Paths inside a runtime directory.
std::string interfaceSocketPath(const std::string& runtimeDir, const std::string& linkName);
std::string controlSocketPath(const std::string& runtimeDir);
std::string lockFilePath(const std::string& runtimeDir);

// Root + link name (or a \\?\ / \\.\ device path) -> interface socket path.
Result<std::string, std::string> interfaceSocketFor(const std::string& root,
                                                    const std::string& linkName);

}  // namespace vexa::ipc
