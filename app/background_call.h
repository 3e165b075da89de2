// One blocking call (a mail send) run on a thread of its own, its result handed back to the GUI thread
// queued, so the window stays responsive meanwhile.
#pragma once

#include <QObject>
#include <functional>
#include <thread>

class background_call : public QObject {
    Q_OBJECT

  public:
    // Starts call on its thread at once. GUI thread.
    explicit background_call(std::function<int()> call, QObject* parent = nullptr);
    // Waits for the call to end; a result not yet delivered is dropped. GUI thread.
    ~background_call() override;
    background_call(const background_call&) = delete;
    background_call& operator=(const background_call&) = delete;

  signals:
    // The call's result, delivered on the thread that owns this object (queued).
    void finished(int result);

  private:
    std::thread m_thread;
};
