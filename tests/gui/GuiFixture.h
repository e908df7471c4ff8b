// Helpers of the window tests: a temporary home for settings and data, a watcher that answers
// (and records) every modal message box so that none can hang a test, and a shown window.
#pragma once

#include "IniFile.h"
#include "PasteRichEditUnit.h"
#include "SettingsStore.h"
#include "primeUnitMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

namespace qz::test {

// HOME, XDG_CONFIG_HOME and XDG_DATA_HOME in a fresh folder for the life of the object.
class TempHome {
public:
    TempHome() {
        for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            setenv(v, qPrintable(path(v)), 1);
    }
    QString path(const char* sub = nullptr) const {
        return sub ? dir_.path() + QLatin1Char('/') + QLatin1String(sub) : dir_.path();
    }
    QString settingsFile() const { return path("XDG_CONFIG_HOME") + "/Harlune/Quanzop.ini"; }

private:
    QTemporaryDir dir_;
};

// Closes every modal message box as soon as it shows, with `answer` when the box has that
// button, and records its text.
class ModalWatcher {
public:
    explicit ModalWatcher(QMessageBox::StandardButton answer = QMessageBox::Ok) : answer_(answer) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { closeModal(); });
        timer_.start();
    }
    QStringList texts;
    QStringList captions;
    // Runs while the box is up, before it is answered: a look at the window mid-action.
    std::function<void()> onModal;

private:
    void closeModal() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        if (onModal) onModal();
        texts << box->text();
        captions << box->windowTitle();
        QAbstractButton* b = box->button(answer_);
        if (!b) b = box->buttons().value(0);
        b->click();
    }
    QMessageBox::StandardButton answer_;
    QTimer timer_;
};

// Runs `step` on every turn of the test's event loop while the test waits in an action (a 5 ms
// timer): a look at the window, and a hand on its buttons, in the middle of a run. Keeps the
// longest time between two turns, how long a click on Abort could have waited.
class DuringRun {
public:
    explicit DuringRun(std::function<void()> step) : step_(std::move(step)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (clock_.isValid())
                longestGap = std::max(longestGap, clock_.restart());
            else
                clock_.start();
            step_();
        });
        timer_.start(5);
    }
    qint64 longestGap = 0;

private:
    std::function<void()> step_;
    QTimer timer_;
    QElapsedTimer clock_;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override { openWindow(); }
    void TearDown() override { window.reset(); }

    void openWindow() {
        window = std::make_unique<ThlLNC>();
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        QApplication::processEvents();
    }

    template <class T = QWidget> T* get(const char* name) const {
        T* w = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    TPasteRichEdit* box(const char* name) const { return get<TPasteRichEdit>(name); }
    QString text(const char* name) const { return box(name)->toPlainText(); }
    void type(const char* name, const QString& s) { box(name)->setPlainText(s); }

    // Shows the sub-page: its page controls up the chain switch to it.
    void showPage(const char* name) {
        QWidget* page = get(name);
        for (QWidget* w = page; w && w != window.get(); w = w->parentWidget())
            if (auto* pages = qobject_cast<QTabWidget*>(
                    w->parentWidget() ? w->parentWidget()->parentWidget() : nullptr))
                pages->setCurrentWidget(w);
        QApplication::processEvents();
    }
    // Entering a box the way a user does: it takes the focus.
    void enter(const char* name) {
        QWidget* w = get(name);
        w->setFocus(Qt::MouseFocusReason);
        QApplication::processEvents();
        ASSERT_TRUE(w->hasFocus()) << name;
    }
    void click(const char* name) {
        get<QAbstractButton>(name)->click();
        QApplication::processEvents();
    }
    QString status() const { return get<QLabel>("edSysStatus")->text(); }
    // The Factoring tab sieves on one thread from its next run on, whatever the machine's core
    // count: a test that acts mid-sieve needs a run that cannot end first.
    void sieveOnOneThread() {
        const std::filesystem::path file = home.settingsFile().toStdString();
        std::filesystem::create_directories(file.parent_path());
        IniFile ini = IniFile::load(file);
        ini.setValue(SettingsSection, KeySieveThreads, "1");
        ASSERT_TRUE(ini.save(file));
    }

    TempHome home;
    std::unique_ptr<ThlLNC> window;
};

} // namespace qz::test
