#include "devhost/log.h"

#include <unistd.h>
#include <cstdarg>
#include <cstdio>

namespace vexa::host {

void logLine(const char* format, ...) {
    char line[1024];
    int n = std::snprintf(line, sizeof line, "vexa-devhost: ");
    va_list ap;
    va_start(ap, format);
    int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, format, ap);
    va_end(ap);
    size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
    if (len > sizeof line - 2) {
        len = sizeof line - 2;
    }
    if (len == 0 || line[len - 1] != '\n') {
        line[len++] = '\n';
    }
    (void)!::write(STDERR_FILENO, line, len);
}

}  // namespace vexa::host
