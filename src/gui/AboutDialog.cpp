/*
 * Builds a small fixed-size box whose measures are dialog units taken from the dialog's font, so
 * size and positions follow that font.
 */
#include "gui/AboutDialog.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include "gui/DialogUnits.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("About Pendra");
    setObjectName("aboutDialog");
    const DialogUnits du(font());
    setFixedSize(du.Size(190, 62));
    auto* icon = new QLabel(this);
    // The 20 by 20 unit box need not be square in pixels, so the aspect ratio is kept.
    icon->setPixmap(QPixmap(":/pendra-64.png").scaled(du.Size(20, 20), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    icon->setGeometry(du.Rect(14, 14, 20, 20));
    auto* text = new QLabel("Pendra, Version 1.03", this);
    text->setObjectName("aboutText");
    text->setGeometry(du.Rect(42, 14, 114, 8));
    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("aboutOk");
    ok->setDefault(true);
    ok->setGeometry(du.Rect(128, 41, 50, 14));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
