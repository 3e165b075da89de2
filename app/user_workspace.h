// Where the user is: whether a window of the program is on the screen there, and bringing a window there.
// A window manager may take a window off the screen while Qt still counts it visible (another workspace,
// minimised), and refuses to raise or activate a window on a workspace the user has left; a window it maps
// anew it puts where the user is. GUI thread only.
#pragma once

class QWidget;

class user_workspace {
  public:
    user_workspace() = delete;

    // Whether window is shown and the window system has it on the screen.
    static bool shows(const QWidget& window);
    // Shows window restored and on top where the user is: one that Qt counts visible but that is not on the
    // screen is withdrawn first and mapped anew.
    static void bring(QWidget& window);
};
