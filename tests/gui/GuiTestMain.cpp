// The window tests run the real widgets offscreen, in one application object per process.
#include "QuanzopApplication.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Nothing of the user's own may be read or changed, not even while tests are listed.
    QTemporaryDir home;
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        setenv(v, qPrintable(home.path() + "/" + v), 1);
    QuanzopApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    // A message box that no test expected fails the test instead of hanging it: tests that
    // expect one answer it within milliseconds, so one still up after a second is a stray.
    QPointer<QMessageBox> seen;
    QTimer strays;
    QObject::connect(&strays, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box == seen) {
            ADD_FAILURE() << "unexpected message box: " << box->text().toStdString();
            box->buttons().value(0)->click();
            box = nullptr;
        }
        seen = box;
    });
    strays.start(1000);

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
