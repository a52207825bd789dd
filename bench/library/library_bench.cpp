// Cost of the library's request path against a bare Unix-socket ping-pong of the
// same run.
//
//   library_bench [--iterations N] [--host PATH] [--root DIR]
//
// Copies the system root (default: the build's) to a temporary directory, starts
// vexa-devhost on it with one board, and measures:
//   open+close   QorInit + QorExit of a board no one holds (version check, device
//                open, IOCTL_VEXA_INIT and IOCTL_VEXA_EXIT, close);
//   request      QorQueryDeviceName on a board this process holds: one 104-byte
//                control request through the library (with the reference-count
//                QorInit and QorExit around it);
//   held pair    QorInit + QorExit of a board this process holds: no request, the
//                system mutex twice;
//   floor        a 104-byte request and answer over a seqpacket socket pair between
//                this process and an echoing one.
// Prints p50 and p99 of each in microseconds and each p50 as a ratio to the floor.
#include <cstdint>
#include <cstdio>

#include "bench/support/devhost.h"
#include "bench/support/measure.h"
#include "bench/support/qor_check.h"
#include "vexa.h"

using vexa::bench::check;
using vexa::bench::measure;
using vexa::bench::Stats;

int main(int argc, char** argv) {
    const vexa::bench::HostOptions options =
        vexa::bench::parseHostOptions(argc, argv, "library_bench");
    const int iterations = options.iterations;
    const vexa::bench::PrivateRoot root(options.sourceRoot, "vexa-library-bench");

    vexa::bench::DevHost host(options.hostProgram, root.root(), "sim");
    char name[QOR_DEVICE_NAME_SIZE] = {}, model[QOR_DEVICE_NAME_SIZE] = {};
    check("QorQueryDeviceName", QorQueryDeviceName(0, name, model));

    const Stats openClose = measure(iterations, [&] {
        int16_t id = -1;
        check("QorInit", QorInit(name, &id));
        check("QorExit", QorExit(id));
    });
    int16_t held = -1;
    check("QorInit", QorInit(name, &held));
    const Stats request = measure(iterations, [&] {
        char n[QOR_DEVICE_NAME_SIZE], m[QOR_DEVICE_NAME_SIZE];
        check("QorQueryDeviceName", QorQueryDeviceName(0, n, m));
    });
    const Stats heldPair = measure(iterations, [&] {
        int16_t id = -1;
        check("QorInit", QorInit(name, &id));
        check("QorExit", QorExit(id));
    });
    check("QorExit", QorExit(held));
    const Stats floor =
        vexa::bench::processFloor(iterations, 104, 104, vexa::bench::SocketKind::SeqPacket);

    std::printf("board %s (%s), %d iterations\n", name, model, iterations);
    std::printf("%-14s p50 %9.1f us  p99 %9.1f us\n", "floor", floor.p50, floor.p99);
    std::printf("%-14s p50 %9.1f us  p99 %9.1f us  ratio %.2f\n", "request", request.p50,
                request.p99, request.p50 / floor.p50);
    std::printf("%-14s p50 %9.1f us  p99 %9.1f us  ratio %.2f\n", "held pair", heldPair.p50,
                heldPair.p99, heldPair.p50 / floor.p50);
    std::printf("%-14s p50 %9.1f us  p99 %9.1f us  ratio %.2f\n", "open+close", openClose.p50,
                openClose.p99, openClose.p50 / floor.p50);
    vexa::bench::printResult("QorQueryDeviceName p50 / seqpacket floor (104 bytes)", "-",
                             "%.2fx (%.1f / %.1f us)", request.p50 / floor.p50, request.p50,
                             floor.p50);
    vexa::bench::printResult("QorInit+QorExit p50 / seqpacket floor", "-", "%.1fx (%.0f us)",
                             openClose.p50 / floor.p50, openClose.p50);
    return 0;
}
