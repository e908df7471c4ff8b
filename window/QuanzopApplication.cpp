// Application object, fonts and the graphite style sheet.
#include "QuanzopApplication.h"

#include "QtHost.h"

#include <QFile>
#include <QFont>
#include <QIcon>
#include <exception>

#include "Pictures.h"

QuanzopApplication::QuanzopApplication(int& argc, char** argv) : QApplication(argc, argv) {
    ApplyQuanzopLook(*this);
}

bool QuanzopApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ShowErrorMessage(activeWindow(), QString::fromStdString(e.what()));
    } catch (...) {
        ShowErrorMessage(activeWindow(), QStringLiteral("Unknown error"));
    }
    return false;
}

void ApplyQuanzopLook(QApplication& app) {
    // The window was drawn for Tahoma and Arial; where they are missing, DejaVu Sans has the
    // same role and ships with every Debian desktop.
    QFont::insertSubstitution(QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"));
    QFont::insertSubstitution(QStringLiteral("Arial"), QStringLiteral("DejaVu Sans"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    app.setFont(font);
    app.setApplicationName(QStringLiteral("quanzop"));
    app.setOrganizationName(QStringLiteral("Harlune"));
    app.setWindowIcon(QIcon(QuanzopIcon()));
    // A missing style sheet leaves the default look, as a style that cannot be applied would.
    QFile sheet(QStringLiteral(":/style/graphite.qss"));
    if (sheet.open(QIODevice::ReadOnly)) app.setStyleSheet(QString::fromUtf8(sheet.readAll()));
}
