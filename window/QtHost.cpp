// Message boxes, status and pumping for the core, on Qt.
#include "QtHost.h"

#include <QColor>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>

#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

// Carries the core's messages, questions, status and progress to Qt: text is converted to QString,
// message boxes block until answered, and status and progress go to optional callbacks. Both of
// those then pump the event loop, so clicks and repaints are handled during a long calculation,
// and slots may run before the call returns.
QString ApplicationTitle() {
    return QStringLiteral("QUANZO+ (%1-bit edition)").arg(sizeof(void*) * 8);
}

QColor ToQColor(qz::TColor colour) {
    // Red sits in the lowest byte and blue in the third: 0xFFFF00 gives red 0, green 255, blue
    // 255, which is cyan.
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

namespace {

// The core writes line breaks as CR LF.
QString fromCore(const std::string& text) {
    QString s = QString::fromStdString(text);
    s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return s;
}

} // namespace

// A message box is as wide as its text; a short text ("Invalid value") would cut its title.
void fitTitle(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    QFont titleFont = box.font();
    titleFont.setBold(true);
    // The frame's icon and buttons beside the title.
    const int width = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + 150;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

void ShowErrorMessage(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(), text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    fitTitle(box);
    box.exec();
}

void QtHost::showMessage(const std::string& text) {
    const QString shown = fromCore(text);
    ShowErrorMessage(parent_, explainMessage ? explainMessage(shown) : shown);
}

qz::Answer QtHost::ask(const std::string& caption, const std::string& text, qz::Buttons buttons) {
    QMessageBox::StandardButtons shown = QMessageBox::Ok;
    if (buttons == qz::Buttons::YesNo) shown = QMessageBox::Yes | QMessageBox::No;
    if (buttons == qz::Buttons::OkCancel) shown = QMessageBox::Ok | QMessageBox::Cancel;
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(caption), fromCore(text), shown,
                    parent_);
    box.setTextFormat(Qt::PlainText);
    fitTitle(box);
    switch (box.exec()) {
    case QMessageBox::Yes:
        return qz::Answer::Yes;
    case QMessageBox::Ok:
        return qz::Answer::Ok;
    case QMessageBox::Cancel:
        return qz::Answer::Cancel;
    case QMessageBox::No:
        return qz::Answer::No;
    default: // closed without a button
        if (buttons == qz::Buttons::YesNo) return qz::Answer::No;
        return buttons == qz::Buttons::OkCancel ? qz::Answer::Cancel : qz::Answer::Ok;
    }
}

void QtHost::setStatus(const std::string& text, qz::TColor colour) {
    if (status_) status_(QString::fromStdString(text), colour);
    pump();
}

void QtHost::pump() {
    QCoreApplication::processEvents();
}

void QtHost::progress(const std::string& text) {
    // The sink may be unset, and the progress text is then dropped, but events are still pumped.
    if (progressSink) progressSink(fromCore(text));
    pump();
}

namespace {

// The Host of work on another thread: each call runs on the window's thread, the work waiting.
class RelayHost : public qz::Host {
public:
    RelayHost(QObject* context, qz::Host& host) : context_(context), host_(host) {}
    void showMessage(const std::string& text) override {
        onWindowThread([&] { host_.showMessage(text); });
    }
    qz::Answer ask(const std::string& caption, const std::string& text,
                   qz::Buttons buttons) override {
        qz::Answer answer = qz::Answer::No;
        onWindowThread([&] { answer = host_.ask(caption, text, buttons); });
        return answer;
    }
    void setStatus(const std::string& text, qz::TColor colour) override {
        onWindowThread([&] { host_.setStatus(text, colour); });
    }
    void pump() override {} // the window's thread runs its event loop all along
    void progress(const std::string& text) override {
        onWindowThread([&] { host_.progress(text); });
    }

private:
    template <class F> void onWindowThread(F f) {
        QMetaObject::invokeMethod(context_, f, Qt::BlockingQueuedConnection);
    }
    QObject* context_;
    qz::Host& host_;
};

} // namespace

void RunOffThread(QObject* context, qz::Host& host, const std::function<void(qz::Host&)>& work) {
    RelayHost relay(context, host);
    QEventLoop loop;
    std::atomic<bool> finished{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work(relay);
        } catch (...) {
            failure = std::current_exception();
        }
        finished.store(true);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    // The application's quit ends every event loop; the work may still want this thread for a
    // message, so keep answering until it is done.
    while (!finished.load()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
}
