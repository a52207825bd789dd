// The progress boxes 137 "During auto-detection", 139 "Updating slave unit list"
// and 140 "Reading parameters": modeless, one centred text in the progress font.
//
// A worker thread shows one for the time of its work; the window itself is made
// and destroyed on the dialog thread (windows belong to it), which keeps it
// painted while the worker waits in the library.
#pragma once

#include <memory>

#include "platform/ui/dialog.h"

namespace vexa::diag {

class CProgressBox : public ui::Dialog {
public:
    explicit CProgressBox(int id);

protected:
    bool onInitDialog() override;
    void onOK() override {}
    void onCancel() override {}
    void onClose() override {}
};

// A box shown from a worker thread for as long as the object lives.
class ShownProgressBox {
public:
    // Any thread but the dialog thread: makes and shows box `id`.
    explicit ShownProgressBox(int id);
    // Destroys the box on the dialog thread.
    ~ShownProgressBox();
    ShownProgressBox(const ShownProgressBox&) = delete;
    ShownProgressBox& operator=(const ShownProgressBox&) = delete;

private:
    std::unique_ptr<CProgressBox> box_;
};

}  // namespace vexa::diag
