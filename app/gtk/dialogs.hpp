#pragma once
// The native dialogs of the window: GtkFileChooserNative on the main thread,
// without a parent and not modal, so the window stays usable. The worker that
// asked waits on a future; the main thread never waits.
#include <memory>

#include "shell/dialogs.hpp"

namespace kelvorn::desktop {

class GtkDialogs : public Dialogs {
public:
    GtkDialogs();
    ~GtkDialogs() override;
    DialogAnswer show(const DialogRequest& request) override;
    // On the main thread.
    void cancel_all() override;

    struct Open;

private:
    std::shared_ptr<struct DialogsState> state_;
};

}  // namespace kelvorn::desktop
