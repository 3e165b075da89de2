// Enter and Escape do nothing in the program's dialogs: they neither press the default button nor close the
// dialog.
#pragma once

class QKeyEvent;

class dialog_keys {
  public:
    dialog_keys() = delete;

    // Accepts an Enter or Escape key event and says so; any other key is left to the dialog.
    static bool swallow(QKeyEvent* event);
};
