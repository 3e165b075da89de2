// How the program runs its dialogs and message boxes: modal to the window they belong to, never to the whole
// application. The notification-area icon is a window of its own; an application-modal dialog would make Qt
// drop the icon's mouse presses, so its menu ("退出" included) could not be opened while the dialog is open.
#pragma once

class QDialog;

class window_modal {
  public:
    window_modal() = delete;

    // Blocks input to dialog's parent window and the windows above it (nothing when it has none) and runs
    // its loop; what QDialog::exec returns. GUI thread.
    static int exec(QDialog& dialog);
};
