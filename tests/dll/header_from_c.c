/* The public headers compile as C and their functions link from C. */
#include "vexa.h"
#include "vexa_window.h"

QorResult vexaTextFromC(int32_t code, char* text) {
    return QorGetErrorString(code, text);
}

int vexaNotifyProcSize(void) {
    return (int)sizeof(QorNotifyProc);
}

/* A window handle is what QorNotifyInputChange takes. */
QorResult vexaNotifyFromC(int32_t device) {
    VexaWindow window = VexaCreateWindow(0, 0);
    QorWindowHandle handle = window;
    QorResult result = QorNotifyErrorStatus(device, 0, handle);
    VexaDestroyWindow(window);
    return result;
}
