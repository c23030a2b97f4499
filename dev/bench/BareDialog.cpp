// bench-bare-dialog: what any Qt Widgets program pays to show one dialog, the
// yardstick of bench-agent's start-to-reader-dialog figure. It shows one
// dialog with the reader dialog's caption, a line of text and a button, and
// waits; the bench ends it once the dialog is mapped. With --empty the dialog
// holds nothing, so no font is ever loaded.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstring>

int main(int argc, char** argv) {
    const bool empty = argc > 1 && std::strcmp(argv[1], "--empty") == 0;
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Wybierz czytnik kart"));
    if (!empty) {
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(new QLabel(QStringLiteral("Proszę wybrać czynik kart:")));
        layout->addWidget(new QPushButton(QStringLiteral("Wybierz kartę")));
    }
    dialog.resize(645, 337);
    dialog.show();
    return app.exec();
}
