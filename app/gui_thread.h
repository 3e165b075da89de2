// Which thread is the GUI thread (the thread of the application object), for the checks of the rule that a
// window, a dialog and the start and stop of services are driven from it alone.
#pragma once

class gui_thread {
  public:
    gui_thread() = delete;

    // Whether the calling thread is the application object's thread; false without an application object.
    static bool current();
    // The rule checked with it.
    static constexpr const char* rule = "on the GUI thread";
};
