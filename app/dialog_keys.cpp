// Enter and Escape do nothing in the program's dialogs: they neither press the default button nor close the
// dialog.
#include "dialog_keys.h"

#include <QKeyEvent>

bool dialog_keys::swallow(QKeyEvent* event) {
    const int key = event->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Escape) return false;
    event->accept();
    return true;
}
