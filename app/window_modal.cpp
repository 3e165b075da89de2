// How the program runs its dialogs and message boxes: modal to the window they belong to only.
#include "window_modal.h"

#include <QDialog>

int window_modal::exec(QDialog& dialog) {
    // exec() keeps a modality that was set; left unset, it would make the dialog application-modal.
    dialog.setWindowModality(Qt::WindowModal);
    return dialog.exec();
}
