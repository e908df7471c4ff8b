// QtHost: the calculator core's Host port on Qt widgets. Messages and questions are modal
// message boxes over the window; the status line and progress go to callbacks of the window.
#pragma once

#include "Host.h"

#include <QString>

#include <functional>

class QColor;
class QObject;
class QWidget;

// Caption of every message box, as the application's title.
QString ApplicationTitle();

// Converts $00BBGGRR to a Qt colour.
QColor ToQColor(qz::TColor colour);

class QtHost : public qz::Host {
public:
    using StatusSink = std::function<void(const QString& text, qz::TColor colour)>;
    using ProgressSink = std::function<void(const QString& text)>;

    QtHost(QWidget* parent, StatusSink status) : parent_(parent), status_(std::move(status)) {}

    void showMessage(const std::string& text) override;
    qz::Answer ask(const std::string& caption, const std::string& text,
                   qz::Buttons buttons) override;
    void setStatus(const std::string& text, qz::TColor colour) override;
    void pump() override;
    void progress(const std::string& text) override;

    // Where progress lines go during the current action (an action binds its own box);
    // without a sink they are dropped and the window is only kept live.
    ProgressSink progressSink;
    // May add to a message what only the window knows (which box, for instance).
    std::function<QString(const QString& text)> explainMessage;

private:
    QWidget* parent_;
    StatusSink status_;
};

// Runs `work` on a thread of its own while this (the window's) thread runs its event loop, so the
// window answers its buttons and repaints however long the work takes. The work talks to a person
// through the Host it is given, which hands every message, question and status over to `host` on
// this thread and waits for it. An exception that leaves the work is thrown here.
void RunOffThread(QObject* context, qz::Host& host, const std::function<void(qz::Host&)>& work);

// The application's default handler: shows the text of an error in a plain message box.
void ShowErrorMessage(QWidget* parent, const QString& text);
