// A scripted application of the library for the cross-process tests. Reads one
// command per line from standard input and answers each with one line:
//
//   init NAME      -> "<result> <id>"
//   exit ID        -> "<result>"
//   query INDEX    -> "<result>|<device name>|<model name>"
//   end            -> returns from main without any QorExit (the library's unload
//                     closes what is open); so does the end of input.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "vexa.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "init") {
            std::string name;
            words >> name;
            if (name == "<empty>") {
                name.clear();
            }
            int16_t id = -1;
            const QorResult result = QorInit(name.c_str(), &id);
            std::printf("%u %d\n", result, id);
        } else if (command == "exit") {
            long id = 0;
            words >> id;
            std::printf("%u\n", QorExit(static_cast<int32_t>(id)));
        } else if (command == "query") {
            long index = 0;
            words >> index;
            char name[QOR_DEVICE_NAME_SIZE] = {};
            char model[QOR_DEVICE_NAME_SIZE] = {};
            const QorResult result = QorQueryDeviceName(static_cast<int32_t>(index), name, model);
            std::printf("%u|%s|%s\n", result, name, model);
        } else if (command == "end") {
            break;
        } else {
            std::printf("unknown command\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
