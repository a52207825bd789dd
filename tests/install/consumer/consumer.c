/* A small application built against an installed vexa: opens the board named on
 * the command line, reads an input slave and prints "BOARD ID VALUE". */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <vexa.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: consumer BOARD SLAVE\n");
        return 2;
    }
    int16_t id = 0;
    QorResult r = QorInit(argv[1], &id);
    if (r != 0) {
        fprintf(stderr, "QorInit: %d\n", (int)r);
        return 1;
    }
    uint64_t value = 0;
    const int32_t slave = (int32_t)strtol(argv[2], NULL, 16);
    r = QorReadData(id, slave, &value);
    QorExit(id);
    if (r != 0) {
        fprintf(stderr, "QorReadData: %d\n", (int)r);
        return 1;
    }
    printf("%s %03x %" PRIx64 "\n", argv[1], (unsigned)slave, value);
    return 0;
}
