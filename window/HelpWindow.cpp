// Help topics from the resources, in a window of their own beside the calculator.
#include "HelpWindow.h"

#include <QFile>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Turns a context number into the path of an HTML resource and shows it in the one text browser
// that fills the window. Topic 10 stands in for numbers that have no page.
inline constexpr int WindowTopic = 10;

QString topicPath(int context) {
    return QStringLiteral(":/help/topic%1.html").arg(context);
}

} // namespace

HelpWindow::HelpWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("HelpWindow"));
    setWindowTitle(QStringLiteral("Quanzo+ Help"));
    resize(560, 520);
    browser_ = new QTextBrowser(this);
    browser_->setObjectName(QStringLiteral("helpBrowser"));
    browser_->setOpenExternalLinks(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser_);
}

bool HelpWindow::hasTopic(int context) {
    return QFile::exists(topicPath(context));
}

void HelpWindow::showTopic(int context) {
    // Keeps the topic really shown: after a fallback currentContext() returns 10, not the number
    // asked for.
    context_ = hasTopic(context) ? context : WindowTopic;
    // QFile takes ":/help/topic10.html", but the browser's URL needs the scheme:
    // "qrc:/help/topic10.html".
    browser_->setSource(QUrl(QStringLiteral("qrc") + topicPath(context_)));
    show();
    raise();
    activateWindow();
}
