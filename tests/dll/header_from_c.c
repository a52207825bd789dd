/* The public header compiles as C and its exports link from C. */
#include "vexa.h"

QorResult vexaTextFromC(int32_t code, char* text) {
    return QorGetErrorString(code, text);
}

int vexaNotifyProcSize(void) {
    return (int)sizeof(QorNotifyProc);
}
