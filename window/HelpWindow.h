// The help window: compiled-in HTML topics, opened by context number.
#pragma once

#include <QWidget>

class QTextBrowser;

class HelpWindow : public QWidget {
    Q_OBJECT
public:
    explicit HelpWindow(QWidget* parent = nullptr);

    // Shows the topic of the context number; a number without a topic shows the window's topic.
    void showTopic(int context);
    int currentContext() const { return context_; }
    QTextBrowser* browser() const { return browser_; }

    static bool hasTopic(int context);

private:
    QTextBrowser* browser_;
    int context_ = 0;
};
