// Whether the host may trust a file it runs or a directory it serves: as sshd
// and sudo check theirs, the file and every directory above it must be owned by
// the host's own user or root and be writable by nobody else (a directory that
// everybody may write to counts when it has the sticky bit: others cannot
// rename or remove what is in it). A host run by root that loaded a driver some
// other user can replace would run that user's code as root.
#pragma once

#include <string>

#include "platform/base/result.h"

namespace vexa::host {

// `what` names the file for the message ("driver", "system root"). The error is
// one line: which path, whose it is and who else may write it.
Status<std::string> checkTrustedPath(const std::string& path, const std::string& what);

}  // namespace vexa::host
