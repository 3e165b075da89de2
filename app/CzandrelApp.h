// The application object: starts the environment and the product's services, runs the main window until
// "退出", and releases everything in the shutdown order at exit.
#pragma once

#include <memory>

class CzandrelDlg;
class exit_signals;

namespace ovkplatform {
class single_instance;
}

class CzandrelApp {
  public:
    CzandrelApp();
    // Releases what a start-up left behind when InitInstance was never run to its end.
    ~CzandrelApp();
    CzandrelApp(const CzandrelApp&) = delete;
    CzandrelApp& operator=(const CzandrelApp&) = delete;

    // Start-up, the main window's whole life and the exit; the process's exit code: 0 after "退出" or a
    // SIGTERM, SIGINT or SIGHUP while the window runs (the same exit, without the question), 1 when another
    // copy runs or the start-up failed (its message was shown). Sets the application's icon for every
    // window. Needs a QApplication. GUI thread.
    int InitInstance();
    // The main window while the program runs, null before and after. GUI thread.
    CzandrelDlg* main_dialog() const { return m_dlg.get(); }

  private:
    int _init();
    // Saves the log (the caller has logged what failed) and shows message; -1.
    static int _fail(const char* message);
    void ExitInstance();
    void _on_exit_signal(int signo);

    // Held from the start until the exit has released everything else.
    std::unique_ptr<ovkplatform::single_instance> m_instance;
    std::unique_ptr<CzandrelDlg> m_dlg;
    // While the window runs, until the exit has released everything.
    std::unique_ptr<exit_signals> m_signals;
    bool m_exited = true;
};
